#include "net/websocket_endpoint.hpp"

#include "net/trim_space.hpp"

#include "net/buffer_pool.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>

namespace tarn::net {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether any comma-separated piece of any value of `name` is `token`
// (pieces trimmed, compared in lower case).
bool HeaderHasToken(const http::fields& h, std::string_view name, std::string_view token) {
  auto range = h.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (true) {
      const auto comma = v.find(',');
      if (boost::beast::iequals(TrimSpace(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string AcceptKey(std::string_view key) {
  std::string in;
  in.reserve(key.size() + kGuid.size());
  in.append(key).append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool SameOrigin(const HttpRequest& req) {
  auto it = req.head.find(http::field::origin);
  if (it == req.head.end()) return true;
  auto u = boost::urls::parse_uri_reference(it->value());
  if (!u) return false;
  std::string_view host = u->has_authority() ? std::string_view(u->encoded_host_and_port()) : std::string_view{};
  return boost::beast::iequals(host, req.head[http::field::host]);
}

asio::awaitable<WebSocketUpgrader::Result> WebSocketUpgrader::Upgrade(HttpExchange& ex,
                                                                      const http::fields& extra) const {
  const auto& h = ex.request.head;
  auto refuse = [&](http::status status, std::string_view text) {
    ex.response.result(status);
    ex.response.set(http::field::content_type, "text/plain; charset=utf-8");
    ex.response.body().assign(text);
    return Result{nullptr, Error(std::string(text))};
  };
  if (h.method() != http::verb::get)
    co_return refuse(http::status::method_not_allowed, "websocket: request method is not GET");
  if (!HeaderHasToken(h, "Connection", "upgrade"))
    co_return refuse(http::status::bad_request, "websocket: missing or incorrect Connection header");
  if (!HeaderHasToken(h, "Upgrade", "websocket"))
    co_return refuse(
        http::status::bad_request,
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  if (!HeaderHasToken(h, "Sec-WebSocket-Version", "13")) {
    ex.response.set("Sec-Websocket-Version", "13");
    co_return refuse(http::status::upgrade_required, "websocket: only support protocol version 13");
  }
  const std::string_view key = h["Sec-WebSocket-Key"];
  if (key.empty()) co_return refuse(http::status::bad_request, "websocket: missing Sec-Websocket-Key header");

  std::string_view chosen;
  if (std::string_view offered = TrimSpace(h["Sec-WebSocket-Protocol"]); !offered.empty()) {
    for (const auto& mine : subprotocols) {
      std::string_view rest = offered;
      while (chosen.empty()) {
        const auto comma = rest.find(',');
        if (TrimSpace(rest.substr(0, comma)) == mine) chosen = mine;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!chosen.empty()) break;
    }
    if (chosen.empty()) co_return refuse(http::status::bad_request, "websocket: invalid protocol");
  }
  const bool origin_ok = check_origin ? check_origin(ex.request) : SameOrigin(ex.request);
  if (!origin_ok) co_return refuse(http::status::forbidden, "websocket: request origin not allowed");

  // From here on the connection is ours; a failure closes it without a response.
  TakenConnection taken = ex.TakeOver();
  if (!taken.leftover.empty()) {
    // the connection closes as `taken` goes
    co_return Result{nullptr, Error("websocket: client sent data before handshake is complete")};
  }

  std::string res;
  res.reserve(512);
  res.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ");
  res.append(AcceptKey(key)).append("\r\n");
  if (!chosen.empty()) res.append("Sec-WebSocket-Protocol: ").append(chosen).append("\r\n");
  for (const auto& f : extra) {
    if (boost::beast::iequals(f.name_string(), "Sec-Websocket-Protocol")) continue;
    res.append(f.name_string()).append(": ");
    for (char c : f.value()) res.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    res.append("\r\n");
  }
  res.append("\r\n");

  auto conn = std::make_shared<WebSocketConn>(std::move(taken.transport), buffer_size + 16, max_message, timeout);
  if (Error err = co_await conn->WriteHandshake(res)) co_return Result{nullptr, std::move(err)};
  co_return Result{std::move(conn), {}};
}

WebSocketConn::WebSocketConn(Transport conn, std::size_t read_size, std::size_t max_message,
                             std::chrono::nanoseconds timeout)
    : conn_(std::move(conn)),
      read_size_(read_size),
      timeout_(timeout),
      read_deadline_(conn_.get_executor()),
      write_deadline_(conn_.get_executor()),
      max_buffered_(max_message),
      reader_(max_message),
      flushed_(conn_.get_executor(), Clock::time_point::max()) {
  boost::system::error_code ec;
  remote_ = conn_.socket().remote_endpoint(ec);  // a vanished peer leaves it unspecified; only logs read it
  BOOST_ASSERT(conn_.socket().non_blocking());
  const auto now = Clock::now();
  read_deadline_.Set(now + timeout_);
  write_deadline_.Set(now + timeout_);
}

WebSocketConn::~WebSocketConn() { ReleaseReadBuffer(); }

void WebSocketConn::ReleaseReadBuffer() {
  if (rcap_ == BufferPool::kBlockSize) BufferPool::Give(std::move(rdata_));
  rdata_.reset();
  rcap_ = 0;
}

Error WebSocketConn::ClosedError() const { return Error(std::string(kClosedText)); }

asio::awaitable<Error> WebSocketConn::WriteHandshake(std::string_view response) {
  read_deadline_.Set(Clock::now() + timeout_);
  write_deadline_.Set(read_deadline_.at());
  auto [ec, n] = co_await asio::async_write(conn_, asio::buffer(response),
                                            asio::bind_cancellation_slot(write_deadline_.Guard(), use_tuple));
  write_deadline_.Done();
  if (ec) {
    Error err = IoError("write", GuardedCode(write_deadline_, ec));
    CloseSocket();
    co_return err;
  }
  read_deadline_.Set(Clock::now() + timeout_);
  write_deadline_.Set(read_deadline_.at());
  co_return Error{};
}

asio::awaitable<Error> WebSocketConn::Receive(std::vector<Message>& out) {
  out.clear();
  if (state_ != State::kOpen) co_return ClosedError();
  // the frames taken last time have been used; keep only the unfinished tail
  if (rstart_ > 0) {
    const std::size_t rest = rlen_ - rstart_;
    if (rest > 0) std::memmove(rdata_.get(), rdata_.get() + rstart_, rest);
    rlen_ = rest;
    rstart_ = 0;
    // after a large message, go back to a pooled block once the tail fits one
    if (rcap_ > BufferPool::kBlockSize && rlen_ + read_size_ <= BufferPool::kBlockSize) {
      auto block = BufferPool::Take();
      std::memcpy(block.get(), rdata_.get(), rlen_);
      rdata_ = std::move(block);
      rcap_ = BufferPool::kBlockSize;
    }
  }
  for (;;) {
    if (!rdata_) {
      rdata_ = BufferPool::Take();
      rcap_ = BufferPool::kBlockSize;
    }
    if (rlen_ + read_size_ > rcap_) {
      const std::size_t cap = std::max(rlen_ + read_size_, rcap_ * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      if (rlen_) std::memcpy(bigger.get(), rdata_.get(), rlen_);
      if (rcap_ == BufferPool::kBlockSize) BufferPool::Give(std::move(rdata_));
      rdata_ = std::move(bigger);
      rcap_ = cap;
    }
    // the connection is non-blocking: this read takes what is there or says to wait
    boost::system::error_code ec;
    std::size_t n = conn_.ReadNow(asio::buffer(rdata_.get() + rlen_, read_size_), ec);
    if (ec == asio::error::would_block) {
      // an idle connection waits without holding a read buffer
      if (rlen_ == 0) ReleaseReadBuffer();
      read_deadline_.Set(Clock::now() + timeout_);
      auto [wec] = co_await conn_.WaitReadable(asio::bind_cancellation_slot(read_deadline_.Guard(), use_tuple));
      read_deadline_.Done();
      if (!wec) continue;
      ec = wec;
    }
    if (ec) {
      if (state_ != State::kOpen && !read_deadline_.Expired()) co_return ClosedError();
      // a connection that failed under a read gets no close frame, only the TCP close
      End();
      co_return IoError("read", GuardedCode(read_deadline_, ec));
    }
    rlen_ += n;

    events_.clear();
    ws::Stop stop;
    const std::size_t taken = reader_.Feed({rdata_.get(), rlen_}, events_, stop);
    rstart_ = taken;
    const auto now = Clock::now();
    std::uint64_t pong_mark = 0;
    for (const auto& e : events_) {
      switch (e.kind) {
        case ws::Event::Kind::Message:
          out.push_back({e.type, e.payload});
          break;
        case ws::Event::Kind::Ping:
          if (state_ == State::kOpen) {
            Enqueue(ws::Opcode::Pong, e.payload);
            pong_mark = queued_;
          }
          read_deadline_.Set(now + timeout_);
          break;
        case ws::Event::Kind::Pong:
          read_deadline_.Set(now + timeout_);
          write_deadline_.Set(now + timeout_);
          break;
      }
    }
    // more bytes left undecoded than the largest frame can hold: the frame
    // under way can never be taken, so the connection ends here
    if (stop.kind == ws::Stop::Kind::None && rlen_ - taken > max_buffered_) {
      const std::size_t buffered = rlen_ - taken;
      out.clear();
      End();
      CloseAfterFlush();
      co_return Error(fmt::format("the received message is too big: {}", buffered));
    }
    if (stop.kind != ws::Stop::Kind::None) {
      out.clear();
      // a close is echoed, a broken rule answered; then the connection ends
      CloseWith(stop.has_status || stop.kind == ws::Stop::Kind::Violation ? stop.code : 0, stop.reason);
      co_return Error(fmt::format("[{}]{}", stop.code, stop.reason));
    }
    // the pongs are answered before anything more is read: a viewer that
    // does not read its answers is not read from either (waited for here
    // rather than through WaitWritten, whose awaitable would enlarge every
    // idle connection's receive frame)
    while (written_ < pong_mark) {
      // the messages taken in this read are delivered; the next receive fails
      if (write_err_ || state_ == State::kClosed) co_return out.empty() ? ClosedError() : Error{};
      ++waiters_;
      co_await flushed_.async_wait(use_tuple);
      --waiters_;
    }
    if (taken > 0) co_return Error{};
  }
}

bool WebSocketConn::TrySendBinary(std::span<std::uint8_t> frame, std::size_t payload_len, Error& err) {
  if (state_ != State::kOpen) {
    err = ClosedError();
    return true;
  }
  BOOST_ASSERT_MSG(written_ >= send_mark_, "one data sender at a time, each send finished before the next");
  std::uint8_t head[ws::kMaxServerHeader];
  const std::size_t hlen = ws::EncodeHeader(head, ws::Opcode::Binary, payload_len);
  std::uint8_t* const frame_ptr = frame.data() + kHeaderRoom - hlen;
  std::memcpy(frame_ptr, head, hlen);
  const std::size_t frame_len = hlen + payload_len;
  std::size_t n = 0;
  if (!writing_) {
    // the socket is non-blocking: most frames leave here at once, with no
    // wait and no trip through the scheduler
    boost::system::error_code ec;
    n = conn_.WriteNow(asio::buffer(frame_ptr, frame_len), ec);
    if (ec) {
      err = IoError("write", ec);
      FailWrites(err);
      return true;
    }
    if (n == frame_len) return true;
  }
  // what the kernel did not take goes behind the frames already queued, so
  // the frame stays whole; the sender waits for it in FinishSend
  pending_.insert(pending_.end(), frame_ptr + n, frame_ptr + frame_len);
  queued_ += frame_len - n;
  send_mark_ = queued_;
  if (!writing_) StartWrite();
  return false;
}

asio::awaitable<Error> WebSocketConn::FinishSend() { return WaitWritten(send_mark_); }

asio::awaitable<Error> WebSocketConn::WaitWritten(std::uint64_t mark) {
  while (written_ < mark) {
    if (write_err_) co_return write_err_;
    if (state_ == State::kClosed) co_return ClosedError();
    ++waiters_;
    co_await flushed_.async_wait(use_tuple);
    --waiters_;
  }
  co_return Error{};
}

void WebSocketConn::WakeWaiters() {
  if (waiters_ > 0) flushed_.cancel();
}

void WebSocketConn::SendPing(std::span<const std::uint8_t> payload) {
  // a ping already waiting says as much as a second one would
  if (state_ != State::kOpen || PingWaiting()) return;
  Enqueue(ws::Opcode::Ping, payload);
  ping_end_ = queued_;
}

void WebSocketConn::CloseWith(std::uint16_t code, std::string_view reason) {
  // a close is under way already: the writer closes the TCP connection when it is out
  if (state_ == State::kClosing || state_ == State::kLingering || state_ == State::kClosed) return;
  if (state_ == State::kEnded) {
    // marked closed already (a failed read or write, or the endpoint ended
    // it): no frame, but the TCP connection goes once the writer is done
    CloseAfterFlush();
    return;
  }
  state_ = State::kClosing;
  // a receive waiting for data fails now rather than when the frame is out
  read_deadline_.CancelNow();
  const std::size_t before = pending_.size();
  ws::AppendCloseFrame(pending_, code, reason);
  queued_ += pending_.size() - before;
  close_queued_ = true;
  if (!writing_) StartWrite();
}

void WebSocketConn::Enqueue(ws::Opcode op, std::span<const std::uint8_t> payload) {
  const std::size_t before = pending_.size();
  ws::AppendFrame(pending_, op, payload);
  queued_ += pending_.size() - before;
  if (!writing_) StartWrite();
}

void WebSocketConn::StartWrite() {
  BOOST_ASSERT(!writing_ && state_ != State::kClosed);
  writing_ = true;
  // the limit runs from when a frame goes on the wire: a ping queued behind a
  // stalled write must not stretch that write's deadline
  write_deadline_.Set(Clock::now() + timeout_);
  inflight_.swap(pending_);
  pending_.clear();
  asio::async_write(conn_, asio::buffer(inflight_),
                    asio::bind_cancellation_slot(write_deadline_.Guard(),
                                                 [self = shared_from_this()](const boost::system::error_code& ec,
                                                                             std::size_t) { self->OnWritten(ec); }));
}

void WebSocketConn::OnWritten(const boost::system::error_code& ec) {
  BOOST_ASSERT(writing_);
  write_deadline_.Done();
  writing_ = false;
  if (ec) {
    inflight_.clear();
    FailWrites(IoError("write", GuardedCode(write_deadline_, ec)));
    return;
  }
  written_ += inflight_.size();
  inflight_.clear();
  if (!pending_.empty()) {
    StartWrite();
  } else if (state_ == State::kClosing) {
    if (close_queued_) {
      Linger();
    } else {
      CloseSocket();
    }
  }
  WakeWaiters();
}

void WebSocketConn::FailWrites(Error err) {
  End();
  if (!write_err_) write_err_ = std::move(err);
  pending_.clear();
  if (state_ == State::kClosing && !writing_) CloseSocket();
  WakeWaiters();
}

void WebSocketConn::CloseAfterFlush() {
  if (state_ == State::kClosed || state_ == State::kLingering) return;
  state_ = State::kClosing;
  read_deadline_.CancelNow();
  if (!writing_) CloseSocket();
}

void WebSocketConn::Linger() {
  state_ = State::kLingering;
  boost::system::error_code ec;
  conn_.ShutdownSend(ec);
  if (ec) return CloseSocket();  // the connection is gone already: nothing left to drain
  // the writer is done for good, so its deadline bounds the drain
  write_deadline_.Set(Clock::now() + std::min<std::chrono::nanoseconds>(timeout_, kLingerTime));
  DrainRest(kLingerBytes);
}

void WebSocketConn::DrainRest(std::size_t budget) {
  // what the viewer sent after our close frame is of no use: it is read only so the close ends cleanly
  std::uint8_t sink[4096];
  for (;;) {
    boost::system::error_code ec;
    // the raw bytes, TLS records or not: none of them is read as data
    const std::size_t n = ReadNow(conn_.socket(), asio::buffer(sink, std::min(sizeof sink, budget)), ec);
    if (ec == asio::error::would_block) break;
    // the viewer closed (eof), failed, or sent more than a closing connection reads
    if (ec || n >= budget) return CloseSocket();
    budget -= n;
  }
  conn_.socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(write_deadline_.Guard(),
                                   [self = shared_from_this(), budget](const boost::system::error_code& ec) {
                                     self->write_deadline_.Done();
                                     if (ec) return self->CloseSocket();
                                     self->DrainRest(budget);
                                   }));
}

void WebSocketConn::CloseSocket() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  // a TLS peer not told yet that the stream ends is told, if the kernel takes the alert now; both
  // directions end before the descriptor goes
  conn_.Shutdown();
  conn_.Close();
  read_deadline_.Stop();
  write_deadline_.Stop();
  WakeWaiters();
}

}  // namespace tarn::net
