// The viewer's side of WebSocket framing, as a browser speaks it: masked
// frames out, and an incremental reader for the server's unmasked frames that
// hands data payloads over in pieces as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarn::bench {

enum class WsOp : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Largest header of a masked client frame: 2 + 8 length bytes + 4 mask bytes.
inline constexpr std::size_t kMaxClientHeader = 14;

// Writes a final masked frame's header into `out` and returns its length; the
// payload that follows must be masked with `mask` (MaskCopy does both).
std::size_t EncodeClientHeader(std::uint8_t* out, WsOp op, std::size_t payload_len, const std::uint8_t mask[4]);

// Appends a whole masked frame to `out`.
void AppendClientFrame(std::vector<std::uint8_t>& out, WsOp op, std::span<const std::uint8_t> payload,
                       const std::uint8_t mask[4]);

class ServerFrameReader {
 public:
  // Takes bytes from the server. Data payload pieces go to sink.OnData(span)
  // as they arrive; control frames whole to sink.OnControl(op, span). Returns
  // false (see error()) on a masked or malformed frame.
  template <class Sink>
  bool Feed(std::span<const std::uint8_t> in, Sink& sink);

  const std::string& error() const { return error_; }

 private:
  // Reads a header from the front of `in`; false when more bytes are needed.
  bool TakeHeader(std::span<const std::uint8_t>& in);

  std::uint8_t head_[10];
  std::size_t head_len_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes still to come in the current frame
  bool in_payload_ = false;
  WsOp op_ = WsOp::Binary;
  std::vector<std::uint8_t> control_;
  std::string error_;
};

template <class Sink>
bool ServerFrameReader::Feed(std::span<const std::uint8_t> in, Sink& sink) {
  while (!in.empty() || (in_payload_ && remaining_ == 0)) {
    if (!error_.empty()) return false;
    if (!in_payload_) {
      if (!TakeHeader(in)) return error_.empty();
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    const bool control = static_cast<std::uint8_t>(op_) >= 8;
    if (control) {
      control_.insert(control_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (n > 0) {
      sink.OnData(in.first(n));
    }
    in = in.subspan(n);
    remaining_ -= n;
    if (remaining_ == 0) {
      in_payload_ = false;
      if (control) sink.OnControl(op_, std::span<const std::uint8_t>(control_));
    }
  }
  return error_.empty();
}

}  // namespace tarn::bench
