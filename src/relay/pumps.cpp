#include "relay/pumps.hpp"

#include "net/net_error.hpp"
#include "net/speculative_io.hpp"
#include "relay/relay_counters.hpp"
#include "relay/rfb_input_reader.hpp"
#include "relay/server_filter.hpp"
#include "relay/viewer_filter.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <tuple>
#include <vector>

namespace tarn::relay {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadSize = 2048;

// After the bytes have gone on: counts them for the listing and, when input
// is read, looks at them as RFB to time the viewer's last input.
void Watch(peer& p, const std::vector<net::WebSocketConn::Message>& msgs, std::size_t total,
           std::optional<RfbInputReader>& rfb) {
  p.CountToVnc(total);
  bool input = true;
  if (rfb) {
    input = false;
    for (const auto& m : msgs) input = rfb->Feed(m.payload) || input;
    if (rfb->Stopped() && !p.HasInputNote()) p.NoteInput(rfb->StopNote());
  }
  if (input) p.SetLastInput(std::chrono::steady_clock::now());
}

// The close a session's rules give a viewer whose stream cannot be filtered.
constexpr std::uint16_t kNotAllowedCode = 1008;
constexpr const char* kNotAllowedReason = "message not allowed in this session";

}  // namespace

asio::awaitable<void> readSource(std::shared_ptr<peer> p) {
  std::vector<net::WebSocketConn::Message> msgs;
  std::vector<asio::const_buffer> out;
  net::TurnCounter turns;
  const bool watched = p->Watched();
  const auto from = p->logged_in ? RfbInputReader::From::kClientInit : RfbInputReader::From::kVersion;
  std::optional<RfbInputReader> rfb;
  if (p->IdleTimeout().count() > 0) rfb.emplace(from);
  // present only when the session's rules must see the viewer's stream
  std::optional<ViewerFilter> filter;
  if (p->Rules().FiltersViewer() || p->server_filter) [[unlikely]]
    filter.emplace(p->Rules(), from, p->server_filter ? &p->server_filter->Reader() : nullptr);
  // what the viewer sent past the gateway's own handshake goes first, as if just received
  const std::vector<std::uint8_t> first = std::move(p->viewer_first);
  if (!first.empty()) [[unlikely]]
    msgs.assign(1, {net::ws::Opcode::Binary, first});
  for (bool received = !first.empty();; received = false) {
    if (!received) {
      if (net::Error err = co_await p->source->Receive(msgs)) {
        p->Close(EndedBy::kViewer, std::move(err));
        co_return;
      }
    }
    // every payload of this receive, in order, leaves in one gathered write
    out.clear();
    bool readable = true;
    if (filter) [[unlikely]] {
      filter->Begin(msgs.size());
      for (const auto& m : msgs)
        if (readable && !m.payload.empty()) readable = filter->Pass(m.payload, out);
    } else {
      for (const auto& m : msgs)
        if (!m.payload.empty()) out.emplace_back(m.payload.data(), m.payload.size());
    }
    if (!readable) [[unlikely]] {
      // what came before the unreadable message goes on; nothing of it or after it does. A
      // failed write is not told apart: the session ends here either way.
      boost::system::error_code ec;
      if (!out.empty() && !net::TryWriteAll(p->target, out, ec))
        std::tie(ec, std::ignore) = co_await net::WriteRest(p->target, out);
      p->CloseWith(kNotAllowedCode, kNotAllowedReason);
      co_return;
    }
    if (out.empty()) continue;
    const std::size_t total = asio::buffer_size(out);
    boost::system::error_code ec;
    if (!net::TryWriteAll(p->target, out, ec)) std::tie(ec, std::ignore) = co_await net::WriteRest(p->target, out);
    if (ec) {
      p->Close(EndedBy::kVncServer, net::IoError("write", ec));
      co_return;
    }
    RelayCounters::Mine().bytes_to_vnc.Add(total);
    if (watched) [[unlikely]]
      Watch(*p, msgs, total, rfb);
    if (turns.Due()) co_await asio::post(asio::use_awaitable);
  }
}

namespace {

// Sends `payload` to the viewer as one message; the frame header goes into
// the room the buffer keeps before it. False when the relay ended.
asio::awaitable<bool> SendFiltered(peer& p, std::span<std::uint8_t> payload) {
  if (payload.empty()) co_return true;
  net::Error err;
  const std::span<std::uint8_t> frame(payload.data() - net::WebSocketConn::kHeaderRoom,
                                      net::WebSocketConn::kHeaderRoom + payload.size());
  if (!p.source->TrySendBinary(frame, payload.size(), err)) err = co_await p.source->FinishSend();
  if (err) {
    p.Close(EndedBy::kViewer, std::move(err));
    co_return false;
  }
  RelayCounters::Mine().bytes_to_viewer.Add(payload.size());
  if (p.Watched()) p.CountToViewer(payload.size());
  co_return true;
}

// What the VNC server sent past the gateway's own login, sent to the viewer
// before anything the target pump reads (through the filter when there is
// one). False when the relay ended.
asio::awaitable<bool> SendServerFirst(peer& p) {
  const std::vector<std::uint8_t> first = std::move(p.server_first);
  if (first.empty()) co_return true;
  constexpr std::size_t kRoom = net::WebSocketConn::kHeaderRoom + ServerFilter::kHeldRoom;
  std::vector<std::uint8_t> frame(kRoom + first.size());
  std::copy(first.begin(), first.end(), frame.begin() + kRoom);
  std::span<std::uint8_t> out(frame.data() + kRoom, first.size());
  if (p.server_filter) out = p.server_filter->Pass(out.data(), out.size());
  co_return co_await SendFiltered(p, out);
}

// The target pump when the session's rules must see the server's stream: each
// read passes the filter, in place, before it goes to the viewer as one message.
asio::awaitable<void> readTargetFiltered(std::shared_ptr<peer> p) {
  constexpr std::size_t kRoom = net::WebSocketConn::kHeaderRoom + ServerFilter::kHeldRoom;
  net::SpeculativeReader<kRoom, kReadSize> in;
  ServerFilter& filter = *p->server_filter;
  net::TurnCounter turns;
  for (;;) {
    std::size_t n = 0;
    boost::system::error_code ec;
    if (!in.TryRead(p->target, n, ec)) {
      std::tie(ec) = co_await in.Wait(p->target);
      if (!ec) continue;
    }
    if (ec) {
      p->Close(EndedBy::kVncServer, net::IoError("read", ec));
      co_return;
    }
    const std::span<std::uint8_t> out = filter.Pass(in.data() + kRoom, n);
    if (!co_await SendFiltered(*p, out)) co_return;
    if (filter.Stopped()) [[unlikely]] {
      // nothing the filter cannot read reaches the viewer: a clipboard text could hide in it
      p->CloseWith(kNotAllowedCode, kNotAllowedReason);
      co_return;
    }
    if (turns.Due()) co_await asio::post(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> readTarget(std::shared_ptr<peer> p) {
  if (p->logged_in) [[unlikely]] {
    if (!co_await SendServerFirst(*p)) co_return;
  }
  if (p->server_filter) [[unlikely]] {
    co_await readTargetFiltered(p);
    co_return;
  }
  // what is read lands behind room for the frame header, so the frame leaves in one write
  net::SpeculativeReader<net::WebSocketConn::kHeaderRoom, kReadSize> in;
  net::TurnCounter turns;
  const bool watched = p->Watched();
  for (;;) {
    std::size_t n = 0;
    boost::system::error_code ec;
    if (!in.TryRead(p->target, n, ec)) {
      // nothing there: wait without holding a buffer, so an idle relay costs none
      std::tie(ec) = co_await in.Wait(p->target);
      if (!ec) continue;
    }
    if (ec) {
      p->Close(EndedBy::kVncServer, net::IoError("read", ec));
      co_return;
    }
    net::Error err;
    if (!p->source->TrySendBinary({in.data(), in.capacity()}, n, err)) err = co_await p->source->FinishSend();
    if (err) {
      p->Close(EndedBy::kViewer, std::move(err));
      co_return;
    }
    RelayCounters::Mine().bytes_to_viewer.Add(n);
    if (watched) [[unlikely]]
      p->CountToViewer(n);
    if (turns.Due()) co_await asio::post(asio::use_awaitable);
  }
}

}  // namespace tarn::relay
