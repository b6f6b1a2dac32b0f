// Plain decimal digits, the narrow number form of the parts of a composite
// value (a port, a prefix length, a duration's count) beside the file's
// number syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::ini {

// All of `text` as 1 to `max_digits` (at most 18) digits 0-9: no sign, prefix
// or separator, and a leading 0 is no octal.
constexpr std::optional<std::int64_t> ParseDecimal(std::string_view text, std::size_t max_digits) {
  // 18 digits always fit, so the sum below never wraps
  if (text.empty() || text.size() > max_digits || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace tarn::ini
