// The text helpers of the INI dialect: white-space trimming by the Unicode
// white-space rules (over undecoded bytes), and the double-quoted rendering
// that error messages use for arbitrary bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::ini {

// Length of the white-space character that starts at `text[pos]` (ASCII
// \t \n \v \f \r and space, or one of the UTF-8 encoded Unicode spaces), or 0.
std::size_t SpaceAt(std::string_view text, std::size_t pos);

// Length of the white-space character that ends just before `text[end]`, or 0.
std::size_t SpaceBefore(std::string_view text, std::size_t end);

std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
std::string_view Trim(std::string_view text);

// `text` in double quotes: quotes and backslashes escaped, control and other
// non-printable characters as \a \b \f \n \r \t \v, \xNN, \uNNNN or
// \UNNNNNNNN, bytes that are not valid UTF-8 as \xNN, the rest as it stands.
std::string QuoteText(std::string_view text);

}  // namespace tarn::ini
