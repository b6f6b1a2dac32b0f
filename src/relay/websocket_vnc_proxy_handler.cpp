#include "relay/websocket_vnc_proxy_handler.hpp"

#include "net/buffer_pool.hpp"
#include "net/line_writer.hpp"
#include "net/tcp_dial.hpp"
#include "relay/duration_text.hpp"
#include "relay/free_heap.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tarn::relay {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 2048;
constexpr std::string_view kPing = "ping";

bool IsWebsocket(std::string_view v) {
  constexpr std::string_view want = "websocket";
  if (v.size() != want.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != want[i]) return false;
  return true;
}

// A pump whose reads and writes all complete at once never suspends; every
// this many cycles it lets the other connections of its thread have a turn.
constexpr unsigned kCyclesPerTurn = 32;

}  // namespace

std::string MaskToken(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  while (true) {
    const auto end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "token") {
      out.append("token=***");
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    out.push_back(query[end]);
    query.remove_prefix(end + 1);
  }
  return out;
}

WebsocketVncProxyHandler::WebsocketVncProxyHandler(asio::any_io_executor ex, ProxyConfig cfg)
    : logger(cfg.Logger ? std::move(cfg.Logger) : std::make_shared<noopLogger>()),
      log_enabled(dynamic_cast<noopLogger*>(logger.get()) == nullptr),
      timeout(cfg.Timeout.count() > 0 ? cfg.Timeout : std::chrono::nanoseconds(10s)),
      upheader(std::move(cfg.UpgradeHeader)),
      getBackend(std::move(cfg.GetBackend)),
      sweep_ex(asio::make_strand(ex)),
      sweep_timer(sweep_ex) {
  peers.reserve(1024);
  upgrader.buffer_size = 2048;
  upgrader.max_message = cfg.MaxMsgSize > 0 ? static_cast<std::size_t>(cfg.MaxMsgSize) : 65535;
  upgrader.timeout = timeout;
  upgrader.subprotocols = {"binary"};
  upgrader.check_origin = std::move(cfg.CheckOrigin);
}

std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(asio::any_io_executor ex, ProxyConfig cfg) {
  if (!cfg.GetBackend) throw std::invalid_argument("GetBackend is required");
  auto h = std::make_shared<WebsocketVncProxyHandler>(std::move(ex), std::move(cfg));
  asio::co_spawn(h->sweep_ex, h->tick(), asio::detached);
  return h;
}

std::size_t WebsocketVncProxyHandler::RegisteredPeers() const {
  std::shared_lock lk(lock);
  return peers.size();
}

void WebsocketVncProxyHandler::addPeer(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock);
  peers.insert(p);
  peers_high = std::max(peers_high, peers.size());
}

void WebsocketVncProxyHandler::delPeer(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock);
  peers.erase(p);
}

asio::awaitable<void> WebsocketVncProxyHandler::ServeHTTP(net::HttpExchange& ex) {
  const auto start = std::chrono::steady_clock::now();
  const net::HttpRequest& req = ex.request;
  auto refuse = [&ex] { ex.response.set(http::field::connection, "close"); };

  auto up = req.head.find(http::field::upgrade);
  const std::string_view upgrade = up == req.head.end() ? std::string_view{} : std::string_view(up->value());
  if (!IsWebsocket(upgrade)) {
    refuse();
    if (log_enabled) logger->Errorf(fmt::format("not websocket: client={}, upgrade={}", req.RemoteAddr(), upgrade));
    co_return;
  }

  BackendAnswer backend = co_await getBackend(req);
  if (backend.err) {
    refuse();
    if (log_enabled)
      logger->Errorf(fmt::format("cannot get backend: client={}, url={}, err={}", req.RemoteAddr(),
                                 MaskToken(req.head.target()), *backend.err));
    co_return;
  }
  if (backend.addr.empty()) {
    refuse();
    if (log_enabled)
      logger->Errorf(fmt::format("no backend: client={}, url={}", req.RemoteAddr(), MaskToken(req.head.target())));
    co_return;
  }

  auto upgraded = co_await upgrader.Upgrade(ex, upheader);
  if (!upgraded.conn) {
    if (!ex.taken_over()) refuse();
    if (log_enabled)
      logger->Errorf(
          fmt::format("cannot upgrade to websocket: client={}, err={}", req.RemoteAddr(), upgraded.err.text()));
    co_return;
  }
  auto source = std::move(upgraded.conn);

  if (log_enabled)
    logger->Infof(fmt::format("connecting to the VNC backend '{}' for '{}', url={}", backend.addr, req.RemoteAddr(),
                              MaskToken(req.head.target())));
  net::DialResult dial = co_await net::Dial(backend.addr, timeout);
  if (dial.err) {
    if (log_enabled)
      logger->Errorf(fmt::format("cannot connect to the VNC backend '{}': {}", backend.addr, dial.err.text()));
    // 1011: the server met a condition that kept it from serving the viewer
    source->CloseWith(1011, "cannot connect to the backend");
    co_return;
  }
  if (log_enabled)
    logger->Infof(fmt::format("connected to the VNC backend '{}' for '{}', cost={}", backend.addr, req.RemoteAddr(),
                              DurationText(std::chrono::steady_clock::now() - start)));
  // the request head is of no more use while the relay runs
  ex.request.head = {};

  incConnection();
  auto p = std::make_shared<peer>(logger, log_enabled, std::move(source), std::move(*dial.socket), start);
  addPeer(p);
  // an error thrown in this pump ends this relay alone, as a failed read would
  asio::co_spawn(p->source->get_executor(), readSource(p), [p](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    net::StderrLine(fmt::format("relay: viewer {} ended by an error: {}", p->SourceAddr(), what));
    p->Close(p->SourceAddr(), net::Error(what));
  });
  co_await readTarget(p);
  delPeer(p);
  decConnection();
}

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

void WebsocketVncProxyHandler::Close() {
  if (exit.exchange(true)) return;
  asio::post(sweep_ex, [self = shared_from_this()] { self->sweep_timer.cancel(); });
}

void WebsocketVncProxyHandler::pingAll() {
  std::shared_lock lk(lock);
  // a pass never waits on a viewer: each ping is queued on its own connection
  for (const auto& p : peers) {
    asio::post(p->source->get_executor(), [p] {
      const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(kPing.data()), kPing.size());
      p->source->SendPing(payload);
      // renewed whether or not the ping could go out
      p->source->SetReadDeadline(std::chrono::steady_clock::now() + p->source->timeout());
    });
  }
}

void WebsocketVncProxyHandler::shutdown() {
  std::unique_lock lk(lock);
  for (const auto& p : peers) p->Close("", {});
  peers.clear();
}

void WebsocketVncProxyHandler::ReturnFreedMemory() {
  // after a wave of relays has ended, hand the heap they used back to the
  // system instead of keeping it for a wave that may never come; the high
  // mark is kept by the registry, so a wave that came and went between two
  // ticks counts too
  {
    std::unique_lock lk(lock);
    if (peers_high < 256 || peers.size() > peers_high / 2) return;
    peers_high = peers.size();
  }
  ReturnFreeHeap();
}

asio::awaitable<void> WebsocketVncProxyHandler::tick() {
  auto self = shared_from_this();
  const auto period = std::max<std::chrono::nanoseconds>(timeout * 8 / 10, 1ms);
  auto next = std::chrono::steady_clock::now() + period;
  while (!exit.load()) {
    sweep_timer.expires_at(next);
    co_await sweep_timer.async_wait(use_tuple);
    if (exit.load()) break;
    pingAll();
    ReturnFreedMemory();
    next += period;
    // a pass that overran leaves one tick waiting; the others are dropped
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next += ((now - next) / period) * period;
  }
  shutdown();
}

}  // namespace tarn::relay
