// The filter stage on the VNC server's stream, present only when a session's
// clipboard rules must see it: it reads the server's bytes as RFB and drops,
// whole, a clipboard text that may not reach the viewer (the wrong way, or
// longer than the cap). It works in the target pump's own read buffer: what
// goes on is moved together in place, and a clipboard head cut across reads
// is held (eight bytes at most) and put back in front of the next read when
// its text may pass.
#pragma once

#include "relay/rfb_server_reader.hpp"
#include "relay/session_rules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarn::relay {

class ServerFilter {
 public:
  // The room a read must leave before its bytes for a held head to go back in front.
  static constexpr std::size_t kHeldRoom = 8;

  explicit ServerFilter(const SessionRules& rules, RfbServerReader::From from = RfbServerReader::From::kVersion)
      : rules_(rules), reader_(from) {}

  // Filters the `n` bytes at `data`, which has kHeldRoom writable bytes
  // before it: returns the bytes that go on to the viewer (a prefix of them
  // when the stream holds what the filter cannot read: the session must then end).
  std::span<std::uint8_t> Pass(std::uint8_t* data, std::size_t n);

  // Whether the server's stream held what the filter cannot read; why, for the close line.
  bool Stopped() const { return reader_.Stopped(); }
  std::string StopNote() const { return reader_.StopNote(); }

  // The viewer's side tells the reader what the server's answers depend on.
  RfbServerReader& Reader() { return reader_; }

 private:
  bool Keeps();

  SessionRules rules_;
  RfbServerReader reader_;
  bool decided_ = false;  // the clipboard text being read was judged
  bool keep_ = true;      // and may pass
  std::array<std::uint8_t, kHeldRoom> held_{};
  std::size_t held_size_ = 0;
};

}  // namespace tarn::relay
