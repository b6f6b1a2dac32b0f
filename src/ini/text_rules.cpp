/*
 * Finds white space in raw bytes from either end of a text, and renders arbitrary bytes as a
 * quoted, escaped string. Trimming matches bytes against a fixed table and never decodes, so
 * malformed UTF-8 is simply not a space and stops it. Quoting does decode, one sequence at a time,
 * and chooses between copying the bytes and escaping them. The trim functions return views into
 * the caller's text, which must outlive them.
 */
#include "ini/text_rules.hpp"

#include <array>
#include <cstdint>

namespace tarn::ini {
namespace {

// The white-space characters beyond ASCII, as their UTF-8 bytes: U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decodes one UTF-8 sequence at `text[pos]`; returns its length, or 0 when
// the bytes there are not a valid (shortest-form, non-surrogate) encoding.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& out) {
  // Reads without a bounds check: `pos` must lie inside the text, and `left` is compared with the
  // length before any later byte is touched.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    // The lead byte gives the length, its payload bits and the smallest code point that needs that
    // length. For C3 A9, cp starts as 3 and the loop makes it (3 << 6) | 0x29 = 0xE9.
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 has the right shape but decodes to 0, below 0x800.
  // `out` is written only on success.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Printable means shown as it stands in a quoted text. Without the full
// Unicode tables this treats every assigned-looking code point as printable
// and singles out the classes that must never reach a log raw: controls,
// spaces other than U+0020, format characters, private use, noncharacters.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c <= 0x9F) return false;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E) return false;
  if (c >= 0x0600 && c <= 0x0605) return false;
  if (c == 0x061C || c == 0x06DD || c == 0x070F) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // Matches the last two code points of every plane, since the mask drops the plane bits: 0x1FFFF
  // & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first and zero-padded to a fixed width: value 7 with 2 digits uses shifts 4 and
  // 0 and gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::size_t SpaceAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[pos]);
  if (IsAsciiSpace(c)) return 1;
  // No wide space starts below C2, so other ASCII and stray continuation bytes skip the table.
  if (c < 0xC2) return 0;
  const std::string_view rest = text.substr(pos);
  for (std::string_view s : kWideSpaces) {
    if (rest.starts_with(s)) return s.size();
  }
  return 0;
}

std::size_t SpaceBefore(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[end - 1]);
  if (IsAsciiSpace(c)) return 1;
  // Every wide space ends in a continuation byte.
  if ((c & 0xC0) != 0x80) return 0;
  const std::string_view head = text.substr(0, end);
  for (std::string_view s : kWideSpaces) {
    // A suffix match needs no decoding: each table entry begins with a lead byte, which cannot
    // occur inside a longer valid sequence.
    if (head.ends_with(s)) return s.size();
  }
  return 0;
}

std::string_view TrimLeft(std::string_view text) {
  std::size_t pos = 0;
  while (std::size_t n = SpaceAt(text, pos)) pos += n;
  // At the end of the text SpaceAt gives 0, so an all-space text stops the loop there and yields
  // an empty view.
  return text.substr(pos);
}

std::string_view TrimRight(std::string_view text) {
  std::size_t end = text.size();
  while (std::size_t n = SpaceBefore(text, end)) end -= n;
  return text.substr(0, end);
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = DecodeUtf8(text, pos, c);
    // Only one byte is consumed on failure, so decoding resumes at the very next one: E2 80
    // followed by "a" becomes \xe2\x80a, and the "a" is not lost.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    // Must come before the printable test, which would let both characters through and make the
    // closing quote and the escapes ambiguous.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintable(c)) {
      out.append(text.substr(pos, len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    pos += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tarn::ini
