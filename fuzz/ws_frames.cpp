// The viewer-side frame decoder on an arbitrary byte stream, fed the way the
// endpoint's Receive feeds it: chunks of a read's size at most, the untaken
// tail kept in front of the next chunk, the buffered-size limit applied.
// The same stream fed whole, with no limit, must mean the same unless the limit
// ended the first feeding.
//
// Input: byte 0 picks the message limit, bytes 1..4 the chunk sizes (cycled),
// the rest is the stream.
#include "net/websocket_frame.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

// What a stream amounted to: every event and how taking ended.
struct Transcript {
  std::vector<std::string> events;  // kind, type and payload of each
  ws::Stop::Kind stop = ws::Stop::Kind::None;
  std::uint16_t code = 0;
  std::string reason;
  bool over_limit = false;  // the endpoint would have dropped the connection
};

// Whether the frame at the front of `buf`, header included, is within `limit`;
// a header not yet whole is longer than the bytes there, so it is not.
bool FrontFrameFits(const std::vector<std::uint8_t>& buf, std::size_t limit) {
  if (buf.size() < 2) return false;
  std::uint64_t len = buf[1] & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (buf.size() < 4) return false;
    len = (std::uint64_t{buf[2]} << 8) | buf[3];
    head = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | buf[2 + i];
    head = 10;
  }
  if (buf[1] & 0x80) head += 4;
  return len <= limit && head + len <= limit;
}

// `limit`: apply the endpoint's buffered-size limit, as a relay does.
Transcript Feed(const std::uint8_t* data, std::size_t size, std::size_t max_message,
                const std::array<std::size_t, 4>& chunk, bool limit) {
  Transcript out;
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
      // copying reads every byte: a payload in freed or foreign memory trips the sanitizer
      std::string text{static_cast<char>(e.kind), static_cast<char>(e.type)};
      text.append(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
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
      out.events.push_back(std::move(text));
    }
    if (stop.kind == ws::Stop::Kind::Violation) {
      Check(stop.code == 1002 || stop.code == 1003 || stop.code == 1009);
      Check(!stop.reason.empty());
    }
    if (stop.kind == ws::Stop::Kind::CloseReceived) Check(stop.has_status ? stop.code != 0 : stop.code == 1005);
    if (stop.kind != ws::Stop::Kind::None) {
      out.stop = stop.kind;
      out.code = stop.code;
      out.reason = stop.reason;
      break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    // the endpoint ends a connection whose untaken bytes outgrow a message;
    // that may only ever stop a frame over the limit, never frames within it
    if (limit && pending.size() > max_message) {
      Check(!FrontFrameFits(pending, max_message));
      out.over_limit = true;
      break;
    }
  }
  return out;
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

  const Transcript split = Feed(data, size, max_message, chunk, true);
  const std::size_t all = std::max<std::size_t>(size, 1);
  const Transcript whole = Feed(data, size, max_message, {all, all, all, all}, false);
  // how the bytes were cut into reads changes nothing the decoder reports
  if (!split.over_limit) {
    Check(split.events == whole.events);
    Check(split.stop == whole.stop && split.code == whole.code && split.reason == whole.reason);
  }
  return 0;
}
