// The number syntax of integer settings: optional sign, decimal, 0x/0o/0b
// prefixes (either case), a leading 0 for octal, single underscores as digit
// separators, saturation at the signed 64-bit limits.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::ini {

enum class NumberError {
  kNone,
  kSyntax,  // value is 0
  kRange,   // value is the nearest signed 64-bit limit
};

struct ParsedInt64 {
  std::int64_t value = 0;
  NumberError error = NumberError::kNone;
};

// Reads all of `text` as one integer; no surrounding or inner white space.
ParsedInt64 ParseInt64(std::string_view text);

}  // namespace tarn::ini
