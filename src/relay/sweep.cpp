// The keepalive sweep: one task per handler that pings every registered
// viewer each period and, when the handler is closed, closes every relay.
#include "relay/websocket_vnc_proxy_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace tarn::relay {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPing = "ping";

}  // namespace

void WebsocketVncProxyHandler::Close() {
  if (closing.exchange(true)) return;
  asio::post(sweep_ex, [self = shared_from_this()] { self->sweep_timer.cancel(); });
  limits->Stop();
}

void WebsocketVncProxyHandler::pingAll() {
  std::shared_lock lk(lock);
  // a pass never waits on a viewer: each ping is queued on its own connection
  for (const auto& [id, p] : peers) {
    asio::post(p->source->get_executor(), [p] {
      const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(kPing.data()), kPing.size());
      p->source->SendPing(payload);
      // renewed whether or not the ping could go out
      p->source->SetReadDeadline(std::chrono::steady_clock::now() + p->source->timeout());
    });
  }
}

void WebsocketVncProxyHandler::shutdown() {
  // each relay leaves the registry as its target pump ends
  std::shared_lock lk(lock);
  for (const auto& [id, p] : peers) p->Close(EndedBy::kShutdown, {});
}

void WebsocketVncProxyHandler::MaybeReturnFreedMemory() {
  // after a wave of relays has ended, let the process hand the heap they
  // used back to the system instead of keeping it for a wave that may never
  // come; the high mark is kept by the registry, so a wave that came and went
  // between two ticks counts too
  if (!returnFreedMemory) return;
  {
    std::unique_lock lk(lock);
    if (peers_high < 256 || peers.size() > peers_high / 2) return;
    peers_high = peers.size();
  }
  returnFreedMemory();
}

asio::awaitable<void> WebsocketVncProxyHandler::tick() {
  auto self = shared_from_this();
  const auto period = std::max<std::chrono::nanoseconds>(timeout * 8 / 10, 1ms);
  auto next = std::chrono::steady_clock::now() + period;
  while (!closing.load()) {
    sweep_timer.expires_at(next);
    co_await sweep_timer.async_wait(use_tuple);
    if (closing.load()) break;
    pingAll();
    MaybeReturnFreedMemory();
    next += period;
    // a pass that overran leaves one tick waiting; the others are dropped
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next += ((now - next) / period) * period;
  }
  shutdown();
}

}  // namespace tarn::relay
