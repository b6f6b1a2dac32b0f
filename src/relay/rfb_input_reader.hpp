// Reads the viewer-to-VNC byte stream as the remote framebuffer protocol, as
// it passes, to tell the viewer's input (key, pointer, clipboard) from its
// protocol chatter, so that an idle limit counts only a person's activity.
// I/O-free: it looks at the bytes it is shown and keeps only counts and the
// few header bytes that give a message's length, never the bytes themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarn::relay {

class RfbInputReader {
 public:
  // Reads the next bytes of the viewer's stream; true when they hold any part
  // of an input message, or the reader has stopped (every byte then counts).
  bool Feed(std::span<const std::uint8_t> bytes);

  // Whether the reader has met what it cannot follow and stopped reading.
  bool Stopped() const { return state_ == State::Stopped; }

  // Why it stopped, for the close line; empty while it reads.
  std::string StopNote() const;

 private:
  enum class State : std::uint8_t {
    Version,       // "RFB 003.008\n"
    SecurityType,  // one byte: the type the viewer chose
    VncAuth,       // the 16 bytes of the challenge's response
    ClientInit,    // one byte: the shared flag
    MessageHead,   // the fixed head of a client message, until its length is known
    Skip,          // the rest of a message whose length is known
    Stopped,
  };
  enum class Stop : std::uint8_t { None, Version, SecurityType, Message, QemuMessage };

  // Called when head_ holds `have_` bytes; true once the message's length is known.
  bool MessageLength();
  void StopAt(Stop why, std::uint32_t what);

  State state_ = State::Version;
  Stop stop_ = Stop::None;
  bool input_ = false;           // the message being read is input
  std::uint8_t have_ = 0;        // head bytes seen of the current step
  std::uint32_t stop_what_ = 0;  // the byte or value that stopped it
  std::uint64_t skip_ = 0;       // bytes left of the current message
  std::array<std::uint8_t, 12> head_{};
};

}  // namespace tarn::relay
