// The filter stage on an arbitrary viewer stream, under rules picked by the
// input: however the stream is cut into WebSocket messages, what goes on to
// the VNC server is the same, and read as RFB it is whole messages that the
// rules allow (a view-only viewer's input and a clipboard text they forbid
// never among them).
//
// Input: byte 0 picks the rules (and whether the server's stream is read too), bytes 1..4 the piece sizes (cycled; 0
// stands for 65535, the relay's message limit), the rest is the stream.
#include "relay/viewer_filter.hpp"
#include "relay/rfb_input_reader.hpp"
#include "relay/rfb_server_reader.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using tarn::relay::ClipboardFlow;
using tarn::relay::RfbInputPart;
using tarn::relay::RfbInputReader;
using tarn::relay::RfbServerReader;
using tarn::relay::SessionRules;
using tarn::relay::ViewerFilter;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  std::vector<std::uint8_t> passed;
  bool readable = true;
};

Outcome Filter(const SessionRules& rules, bool server_read, const std::uint8_t* data, std::size_t size,
               const std::array<std::size_t, 4>& piece) {
  RfbServerReader server;
  ViewerFilter filter(rules, RfbInputReader::From::kVersion, server_read ? &server : nullptr);
  Outcome o;
  std::vector<boost::asio::const_buffer> out;
  for (std::size_t turn = 0, pos = 0; pos < size && o.readable; ++turn) {
    const std::size_t n = std::min(piece[turn % 4], size - pos);
    // an exact-size copy, so that a read past the piece trips the address sanitizer
    auto buf = std::make_unique<std::uint8_t[]>(n);
    std::memcpy(buf.get(), data + pos, n);
    out.clear();
    filter.Begin(1);
    o.readable = filter.Pass({buf.get(), n}, out);
    for (const auto& b : out) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      o.passed.insert(o.passed.end(), p, p + b.size());
    }
    pos += n;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  SessionRules rules;
  rules.view_only = (data[0] & 1) != 0;
  rules.force_shared = (data[0] & 2) != 0;
  rules.clipboard = static_cast<ClipboardFlow>((data[0] >> 2) & 3);
  if ((data[0] & 16) != 0) rules.clipboard_max_bytes = data[0] >> 6;
  // with the server's stream read too, the viewer's encodings are narrowed to what that reader knows
  const bool server_read = (data[0] & 32) != 0;
  std::array<std::size_t, 4> piece;
  for (std::size_t i = 0; i < 4; ++i) piece[i] = data[1 + i] == 0 ? 65535 : data[1 + i];
  data += 5;
  size -= 5;

  const Outcome cut = Filter(rules, server_read, data, size, piece);
  const Outcome whole = Filter(rules, server_read, data, size, {size, size, size, size});
  Check(cut.readable == whole.readable);
  Check(cut.passed == whole.passed);

  // what went on, read again: nothing the reader cannot follow, nothing the rules forbid
  RfbInputReader again;
  for (std::span<const std::uint8_t> rest(cut.passed); !rest.empty();) {
    const auto p = again.Next(rest);
    Check(p.part != RfbInputPart::kUnread);
    if (rules.view_only) Check(p.part != RfbInputPart::kKey && p.part != RfbInputPart::kPointer);
    if (rules.view_only || rules.clipboard == ClipboardFlow::kToViewer || rules.clipboard == ClipboardFlow::kNone)
      Check(p.part != RfbInputPart::kCutText);
    if (p.part == RfbInputPart::kCutText && p.head_ends && rules.clipboard_max_bytes) {
      const std::int32_t length = again.CutTextLength().value_or(-1);
      Check(length >= 0 && static_cast<std::uint64_t>(length) <= *rules.clipboard_max_bytes);
    }
    if (p.part == RfbInputPart::kClientInit && rules.force_shared) Check(rest[0] == 1);
    rest = rest.subspan(p.size);
  }
  return 0;
}
