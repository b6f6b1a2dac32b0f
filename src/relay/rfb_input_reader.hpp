// Reads the viewer-to-VNC byte stream as the remote framebuffer protocol, as
// it passes: to tell the viewer's input (key, pointer, clipboard) from its
// protocol chatter, so that an idle limit counts only a person's activity, and
// to find each message's edges for the filter stage that a session's rules
// put in the stream. I/O-free: it looks at the bytes it is shown and keeps
// only counts and the few head bytes that give a message's length, never the
// bytes themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarn::relay {

// What a stretch of the viewer's stream is.
enum class RfbInputPart : std::uint8_t {
  kHandshake,    // the version, the security type and its answer
  kClientInit,   // the shared flag
  kPixelFormat,  // SetPixelFormat
  kEncodings,    // SetEncodings
  kUpdateRequest,
  kKey,  // a key event, the extended one included
  kPointer,
  kCutText,  // the clipboard, classic or extended
  kOther,    // protocol chatter (fences, continuous updates, desktop size), or a head not yet known
  kUnread,   // what the reader could not follow: from there on, nothing is known
};

// One stretch of the viewer's stream that belongs to one message: either (part
// of) its head, the bytes up to where its length is known, or (part of) its body.
struct RfbInputPiece {
  std::size_t size = 0;
  RfbInputPart part = RfbInputPart::kOther;
  bool head = false;       // these bytes are of the message's head
  bool head_ends = false;  // the head is whole with them: the part and length are known
  bool ends = false;       // the message ends with them
};

class RfbInputReader {
 public:
  // Where the viewer's stream starts: its version, or (when the gateway has
  // done the security handshake with the viewer itself) its init message.
  enum class From : std::uint8_t { kVersion, kClientInit };
  explicit RfbInputReader(From from = From::kVersion);

  // The next stretch of `bytes` (not empty) that belongs to one message or
  // handshake step; call again with the rest until all are read.
  RfbInputPiece Next(std::span<const std::uint8_t> bytes);

  // Valid right after the piece whose head_ends is set: a cut text's declared
  // length (negative: the extended clipboard's), and a SetPixelFormat's 16 format bytes.
  std::optional<std::int32_t> CutTextLength() const;
  std::optional<std::span<const std::uint8_t, 16>> PixelFormat() const;
  // The version the viewer answered (7 or 8), once read; the security type it chose, once read.
  int Minor() const { return minor_; }
  std::optional<std::uint8_t> SecurityType() const { return security_type_; }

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
  RfbInputPiece ReadHead(std::span<const std::uint8_t> bytes);

  State state_ = State::Version;
  Stop stop_ = Stop::None;
  RfbInputPart part_ = RfbInputPart::kOther;  // the message being read
  std::uint8_t have_ = 0;                     // head bytes seen of the current step
  bool fresh_ = true;                         // the next byte starts a message
  std::uint8_t minor_ = 0;
  std::optional<std::uint8_t> security_type_;
  std::uint32_t stop_what_ = 0;  // the byte or value that stopped it
  std::uint64_t skip_ = 0;       // bytes left of the current message
  // a SetPixelFormat is head from end to end, so its format is at hand
  std::array<std::uint8_t, 20> head_{};
};

}  // namespace tarn::relay
