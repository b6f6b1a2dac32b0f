// The viewer-side frame decoder on an arbitrary byte stream, fed the way the
// endpoint's Receive feeds it: chunks of a read's size at most, the untaken
// tail kept in front of the next chunk, the buffered-size limit applied.
//
// Input: byte 0 picks the message limit, bytes 1..4 the chunk sizes (cycled),
// the rest is the stream.
#include "net/websocket_frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace ws = tarn::net::ws;

// Small limits make the size rules reachable with small inputs; 65535 is the relay's.
constexpr std::array<std::size_t, 7> kMaxMessage = {1, 2, 16, 125, 126, 1000, 65535};
// The relay's endpoint reads at most this much at a time (buffer_size + 16).
constexpr std::size_t kReadSize = 2064;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t max_message = kMaxMessage[data[0] % kMaxMessage.size()];
  std::array<std::size_t, 4> chunk;
  // 0 stands for a full read
  for (std::size_t i = 0; i < 4; ++i) chunk[i] = data[1 + i] == 0 ? kReadSize : data[1 + i];
  data += 5;
  size -= 5;

  ws::FrameReader reader(max_message);
  std::vector<std::uint8_t> pending;  // the untaken tail, as the endpoint keeps it
  std::vector<ws::Event> events;
  std::size_t pos = 0;
  for (std::size_t turn = 0; pos < size; ++turn) {
    const std::size_t n = std::min(chunk[turn % 4], size - pos);
    pending.insert(pending.end(), data + pos, data + pos + n);
    pos += n;

    // an exact-size copy, so that a read past the end trips the address sanitizer
    const std::size_t len = pending.size();
    auto buf = std::make_unique<std::uint8_t[]>(len);
    std::memcpy(buf.get(), pending.data(), len);
    events.clear();
    ws::Stop stop;
    const std::size_t taken = reader.Feed({buf.get(), len}, events, stop);

    Check(taken <= len);
    // the untaken tail is read again next time: it must come back as it went in
    Check(std::memcmp(buf.get() + taken, pending.data() + taken, len - taken) == 0);
    for (const ws::Event& e : events) {
      // touch every byte: a payload pointing at freed or foreign memory trips the sanitizer
      volatile std::uint8_t sum = 0;
      for (std::uint8_t b : e.payload) sum = sum + b;
      switch (e.kind) {
        case ws::Event::Kind::Message:
          Check(e.type == ws::Opcode::Text || e.type == ws::Opcode::Binary);
          Check(e.payload.size() <= max_message);
          break;
        case ws::Event::Kind::Ping:
        case ws::Event::Kind::Pong:
          Check(e.payload.size() <= 125);
          break;
      }
    }
    if (stop.kind == ws::Stop::Kind::Violation) {
      Check(stop.code == 1002 || stop.code == 1003 || stop.code == 1009);
      Check(!stop.reason.empty());
    }
    if (stop.kind == ws::Stop::Kind::CloseReceived) {
      Check(stop.has_status ? stop.code != 0 : stop.code == 1005);
    }
    if (stop.kind != ws::Stop::Kind::None) break;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    // the endpoint ends the connection once more than a message's worth waits untaken
    if (pending.size() > max_message) break;
  }
  return 0;
}
