/*
 * Turns one whole text into a signed 64-bit value and an error kind. The sign is cut off first,
 * the prefix then settles the base, and the digits build an unsigned magnitude to which the sign
 * is applied only at the end.
 */
#include "ini/number_syntax.hpp"

#include <limits>

namespace tarn::ini {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above the largest base, 16, so the single range test in the digit loop rejects
  // non-digits and digits too big for the base alike.
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

ParsedInt64 ParseInt64(std::string_view text) {
  constexpr ParsedInt64 kSyntaxError{0, NumberError::kSyntax};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntaxError;

  unsigned base = 10;
  // An underscore is allowed first only straight after a letter prefix.
  bool underscoreFirstOk = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'x' || Lower(s[1]) == 'o' || Lower(s[1]) == 'b')) {
    base = Lower(s[1]) == 'x' ? 16 : Lower(s[1]) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    underscoreFirstOk = true;
  } else if (s[0] == '0') {
    // The leading 0 is itself a digit of the octal number, so "0_7" is 7.
    base = 8;
  }

  // Digits with single underscores between them; saturate instead of wrapping.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool saturated = false;
  bool sawDigit = false;
  bool lastUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (lastUnderscore || (!sawDigit && !underscoreFirstOk)) return kSyntaxError;
      lastUnderscore = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return kSyntaxError;
    sawDigit = true;
    lastUnderscore = false;
    if (!saturated) {
      // Tested before multiplying, so the magnitude never passes 2^63. Once saturated, the loop
      // still reads on, because a bad character further along must give kSyntax rather than
      // kRange.
      if (magnitude > (kMagnitudeLimit - static_cast<unsigned>(d)) / base) {
        saturated = true;
      } else {
        magnitude = magnitude * base + static_cast<unsigned>(d);
      }
    }
  }
  // Catches a bare "0x" and a trailing separator as in "1_".
  if (!sawDigit || lastUnderscore) return kSyntaxError;

  if (negative) {
    if (saturated || magnitude > kMagnitudeLimit)
      return {std::numeric_limits<std::int64_t>::min(), NumberError::kRange};
    // 2^63 is in range only with a minus sign; it returns here because the negation below needs a
    // magnitude that fits the signed type.
    if (magnitude == kMagnitudeLimit) return {std::numeric_limits<std::int64_t>::min(), NumberError::kNone};
    return {-static_cast<std::int64_t>(magnitude), NumberError::kNone};
  }
  if (saturated || magnitude >= kMagnitudeLimit) return {std::numeric_limits<std::int64_t>::max(), NumberError::kRange};
  return {static_cast<std::int64_t>(magnitude), NumberError::kNone};
}

}  // namespace tarn::ini
