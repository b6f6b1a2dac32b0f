/*
 * Turns the twelve bytes of an RFB version line into numbers, the numbers into one of three
 * handshakes and a handshake back into its line; it also makes a peer's bytes printable for a log.
 */
#include "relay/rfb_handshake.hpp"

namespace tarn::relay::rfb {

std::string_view VersionLine(Handshake h) {
  switch (h) {
    case Handshake::k33:
      return "RFB 003.003\n";
    case Handshake::k37:
      return "RFB 003.007\n";
    case Handshake::k38:
      return "RFB 003.008\n";
  }
  return "RFB 003.008\n";
}

std::optional<Version> ParseVersion(std::span<const std::uint8_t, kVersionSize> line) {
  constexpr std::string_view kShape = "RFB ddd.ddd\n";
  Version v;
  for (std::size_t i = 0; i < kVersionSize; ++i) {
    const std::uint8_t c = line[i];
    if (kShape[i] != 'd') {
      if (c != static_cast<std::uint8_t>(kShape[i])) return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // The major digits sit at 4 to 6 and the minor ones at 8 to 10; index 7 is the dot, matched
    // above. "003.008" gives 3 and 8.
    unsigned& part = i < 7 ? v.major : v.minor;
    part = part * 10 + (c - '0');
  }
  return v;
}

std::optional<Handshake> HandshakeFor(Version v) {
  if (v.major > 3 || (v.major == 3 && v.minor >= 8)) return Handshake::k38;
  if (v.major == 3 && v.minor == 7) return Handshake::k37;
  if (v.major == 3 && v.minor >= 3) return Handshake::k33;
  return std::nullopt;
}

std::string Printable(std::span<const std::uint8_t> bytes, std::size_t max) {
  std::string out;
  const std::size_t n = bytes.size() < max ? bytes.size() : max;
  // The three extra bytes are room for the "..." after a cut.
  out.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = bytes[i];
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  if (n < bytes.size()) out += "...";
  return out;
}

}  // namespace tarn::relay::rfb
