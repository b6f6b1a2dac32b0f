// The RFB handshake tests' scripts: byte strings (literal bytes, text,
// big-endian words, hex) joined in the order a peer sends them, and one
// handshake fed a script cut into pieces, as reads would cut it.
#pragma once

#include "relay/rfb_handshake.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes U32(std::uint32_t v) {
  return B({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
            static_cast<int>(v & 0xFF)});
}
inline Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A reason as RFB sends it: u32 length, then the text.
inline Bytes Reason(std::string_view text) { return Cat({U32(static_cast<std::uint32_t>(text.size())), Text(text)}); }
inline std::string AsText(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// What a handshake made of a script: everything it asked to send, the bytes
// it left to the relay (the unused tail of the feed that ended it and every
// later feed), and where it stood at the end.
struct Played {
  Bytes sent;
  Bytes leftover;
  relay::rfb::Outcome outcome = relay::rfb::Outcome::kMore;
};

// Feeds `script` to `h` cut at `cuts` (ascending offsets), the pieces in order.
template <class Handshake>
Played Play(Handshake& h, const Bytes& script, const std::vector<std::size_t>& cuts) {
  Played out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    const std::span<const std::uint8_t> piece(script.data() + from, to - from);
    from = to;
    if (out.outcome == relay::rfb::Outcome::kFailed) return;
    const relay::rfb::Progress p = h.Feed(piece);
    out.sent.insert(out.sent.end(), p.send.begin(), p.send.end());
    out.leftover.insert(out.leftover.end(), piece.end() - static_cast<std::ptrdiff_t>(p.unused), piece.end());
    out.outcome = p.outcome;
  };
  for (std::size_t cut : cuts) feed(cut);
  feed(script.size());
  return out;
}

// Every cut of a script of `size` bytes into two pieces, and every byte alone.
inline std::vector<std::vector<std::size_t>> Splits(std::size_t size) {
  std::vector<std::vector<std::size_t>> out{{}};
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < size; ++i) {
    out.push_back({i});
    each.push_back(i);
  }
  out.push_back(each);
  return out;
}

// How a test names a split.
inline std::string SplitName(const std::vector<std::size_t>& cuts) {
  if (cuts.empty()) return "whole";
  return cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "byte by byte";
}

}  // namespace tarn::test
