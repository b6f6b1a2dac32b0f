// The two pumps of a relay: the source pump carries what the viewer sends to
// the VNC server, the target pump what the VNC server sends to the viewer.
#include "relay/websocket_vnc_proxy_handler.hpp"

#include "net/buffer_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace tarn::relay {
namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 2048;

// A pump whose reads and writes all complete at once never suspends; every
// this many cycles it lets the other connections of its thread have a turn.
constexpr unsigned kCyclesPerTurn = 32;

}  // namespace

asio::awaitable<void> WebsocketVncProxyHandler::readSource(std::shared_ptr<peer> p) {
  std::vector<net::WebSocketConn::Message> msgs;
  std::vector<asio::const_buffer> out;
  for (unsigned cycle = 1;; ++cycle) {
    if (net::Error err = co_await p->source->Receive(msgs)) {
      p->Close(p->SourceAddr(), std::move(err));
      co_return;
    }
    // every payload of this receive, in order, leaves in one gathered write
    out.clear();
    std::size_t total = 0;
    for (const auto& m : msgs) {
      if (m.payload.empty()) continue;
      out.emplace_back(m.payload.data(), m.payload.size());
      total += m.payload.size();
    }
    if (total == 0) continue;
    // the target socket is non-blocking: most writes complete here at once
    boost::system::error_code ec;
    std::size_t n = p->target.write_some(out, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (!ec && n < total) {
      std::size_t skip = n;
      std::size_t first = 0;
      while (skip >= out[first].size()) skip -= out[first++].size();
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
      out.front() += skip;
      std::tie(ec, n) = co_await asio::async_write(p->target, out, use_tuple);
    }
    if (ec) {
      p->Close(p->TargetAddr(), net::IoError("write", ec));
      co_return;
    }
    if (cycle % kCyclesPerTurn == 0) co_await asio::post(asio::use_awaitable);
  }
}

asio::awaitable<void> WebsocketVncProxyHandler::readTarget(std::shared_ptr<peer> p) {
  boost::system::error_code ec;
  // non-blocking reads take what is there; with nothing there, the pump waits
  // without holding a buffer, so an idle relay costs none
  p->target.non_blocking(true, ec);
  net::BufferPool::Block buf;
  // after a short read the kernel had nothing more: wait before reading again
  bool drained = false;
  for (unsigned cycle = 0;;) {
    std::size_t n = 0;
    ec = asio::error::would_block;
    if (!drained) {
      if (!buf) buf = net::BufferPool::Take();
      // room for the frame header in front, so the frame leaves in one write
      n = p->target.read_some(asio::buffer(buf.get() + net::ws::kMaxServerHeader, kReadSize), ec);
    }
    drained = false;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      net::BufferPool::Give(std::move(buf));
      auto [wec] = co_await p->target.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
      if (!wec) continue;
      ec = wec;
    }
    if (ec) {
      net::BufferPool::Give(std::move(buf));
      p->Close(p->TargetAddr(), net::IoError("read", ec));
      co_return;
    }
    net::Error err;
    if (!p->source->TrySendBinary({buf.get(), net::ws::kMaxServerHeader + kReadSize}, n, err))
      err = co_await p->source->FinishSend();
    if (err) {
      net::BufferPool::Give(std::move(buf));
      p->Close(p->SourceAddr(), std::move(err));
      co_return;
    }
    drained = n < kReadSize;
    if (++cycle % kCyclesPerTurn == 0) co_await asio::post(asio::use_awaitable);
  }
}

}  // namespace tarn::relay
