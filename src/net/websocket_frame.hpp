// WebSocket framing for the server side: encoding the frames we send
// (unmasked, FIN set, never fragmented) and taking complete frames from the
// bytes a viewer sent, applying the frame rules in their fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarn::net::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Largest header of a frame we send (payloads stay below 2^16 bytes).
inline constexpr std::size_t kMaxServerHeader = 4;

// Writes the header of an unmasked final frame into `out` (room for
// kMaxServerHeader bytes); returns its length.
std::size_t EncodeHeader(std::uint8_t* out, Opcode op, std::size_t payload_len);

// Appends a whole frame (header and payload) to `out`.
void AppendFrame(std::vector<std::uint8_t>& out, Opcode op, std::span<const std::uint8_t> payload);

// Appends a close frame; code 0 means a close frame with no status at all.
void AppendCloseFrame(std::vector<std::uint8_t>& out, std::uint16_t code, std::string_view reason);

// XORs `data` with the 4-byte mask, as if the mask started at `offset`.
void Unmask(std::uint8_t* data, std::size_t len, const std::uint8_t mask[4], std::size_t offset = 0);

bool IsValidUtf8(std::span<const std::uint8_t> s);

// What a viewer's frames amount to, in arrival order.
struct Event {
  enum class Kind : std::uint8_t { Message, Ping, Pong };
  Kind kind;
  Opcode type;                            // Text or Binary, for a message
  std::span<const std::uint8_t> payload;  // valid until the next Feed
};

// Why taking frames stopped before the end of the buffer.
struct Stop {
  enum class Kind : std::uint8_t { None, CloseReceived, Violation };
  Kind kind = Kind::None;
  std::uint16_t code = 0;  // 1005 when the close carried no status
  std::string reason;
  bool has_status = false;  // close received: whether it carried a code
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Takes every complete frame at the front of `buf`, unmasking payloads in
  // place, and appends what they mean to `events` (spans point into `buf` or
  // into storage of this reader, valid until the next call). Returns the
  // number of bytes taken; `stop` tells whether a close or a broken rule
  // ended the taking.
  std::size_t Feed(std::span<std::uint8_t> buf, std::vector<Event>& events, Stop& stop);

 private:
  bool Violate(Stop& stop, std::uint16_t code, std::string reason);

  std::size_t max_message_;
  bool fragmenting_ = false;  // a fragmented message is under way
  Opcode frag_type_ = Opcode::Binary;
  std::vector<std::uint8_t> frag_;  // its bytes so far
  // fragmented messages completed in this Feed; a list so earlier ones keep their address
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> assembled_;
};

}  // namespace tarn::net::ws
