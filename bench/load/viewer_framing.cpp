/*
 * Builds masked client frames and decodes the headers of server frames. AppendClientFrame gets its
 * header from EncodeClientHeader and XORs the payload with the same mask. Feed calls TakeHeader
 * between payloads; it gathers a header in head_, then sets op_, remaining_ and in_payload_, by
 * which Feed consumes the payload.
 */
#include "viewer_framing.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::bench {

std::size_t EncodeClientHeader(std::uint8_t* out, WsOp op, std::size_t payload_len, const std::uint8_t mask[4]) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  std::size_t n;
  if (payload_len <= 125) {
    out[1] = static_cast<std::uint8_t>(0x80 | payload_len);
    n = 2;
  } else if (payload_len <= 0xFFFF) {
    out[1] = 0x80 | 126;
    // Lengths go high byte first: 300 is sent as 0x01, 0x2C.
    out[2] = static_cast<std::uint8_t>(payload_len >> 8);
    out[3] = static_cast<std::uint8_t>(payload_len);
    n = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(std::uint64_t{payload_len} >> (56 - 8 * i));
    n = 10;
  }
  std::memcpy(out + n, mask, 4);
  return n + 4;
}

void AppendClientFrame(std::vector<std::uint8_t>& out, WsOp op, std::span<const std::uint8_t> payload,
                       const std::uint8_t mask[4]) {
  std::uint8_t head[kMaxClientHeader];
  const std::size_t h = EncodeClientHeader(head, op, payload.size(), mask);
  out.insert(out.end(), head, head + h);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i & 3]);
}

bool ServerFrameReader::TakeHeader(std::span<const std::uint8_t>& in) {
  // gather at least the two fixed bytes, then as many length bytes as they announce
  auto need = [this] {
    // Evaluated again after each byte, since the second one can raise the total from 2 to 4 or 10.
    if (head_len_ < 2) return std::size_t{2};
    const std::uint8_t l = head_[1] & 0x7F;
    return std::size_t{l == 126 ? 4u : l == 127 ? 10u : 2u};
  };
  while (head_len_ < need()) {
    // What was gathered stays in head_, so the next call resumes mid-header.
    if (in.empty()) return false;
    head_[head_len_++] = in.front();
    in = in.subspan(1);
  }
  if (head_[1] & 0x80) {
    error_ = "server frame is masked";
    return false;
  }
  if (head_[0] & 0x70) {
    error_ = "reserved bits set";
    return false;
  }
  op_ = static_cast<WsOp>(head_[0] & 0x0F);
  const std::uint8_t l = head_[1] & 0x7F;
  if (l == 126) {
    remaining_ = (std::uint64_t{head_[2]} << 8) | head_[3];
  } else if (l == 127) {
    remaining_ = 0;
    for (int i = 0; i < 8; ++i) remaining_ = (remaining_ << 8) | head_[2 + i];
  } else {
    remaining_ = l;
  }
  // Opcodes from 8 up are control frames: at most 125 bytes, never fragmented.
  const bool control = static_cast<std::uint8_t>(op_) >= 8;
  if (control && (remaining_ > 125 || !(head_[0] & 0x80))) {
    error_ = "bad control frame";
    return false;
  }
  control_.clear();
  head_len_ = 0;
  // Set even for an empty payload, so that Feed still finishes the frame.
  in_payload_ = true;
  return true;
}

}  // namespace tarn::bench
