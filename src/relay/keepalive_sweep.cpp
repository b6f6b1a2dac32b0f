#include "relay/keepalive_sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>
#include <string_view>

namespace tarn::relay {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPing = "ping";

}  // namespace

KeepaliveSweep::KeepaliveSweep(const asio::any_io_executor& ex, std::shared_ptr<RelayRegistry> registry,
                               std::chrono::nanoseconds timeout, std::function<void()> return_freed_memory)
    : registry_(std::move(registry)),
      timeout_(timeout),
      return_freed_memory_(std::move(return_freed_memory)),
      strand_(asio::make_strand(ex)),
      timer_(strand_) {}

void KeepaliveSweep::Start() { asio::co_spawn(strand_, tick(), asio::detached); }

void KeepaliveSweep::Stop() {
  if (closing_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

void KeepaliveSweep::pingAll() {
  // a pass never waits on a viewer: each ping is queued on its own connection
  registry_->ForEach([](const std::shared_ptr<peer>& p) {
    asio::post(p->source->get_executor(), [p] {
      const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(kPing.data()), kPing.size());
      p->source->SendPing(payload);
      // renewed whether or not the ping could go out
      p->source->SetReadDeadline(std::chrono::steady_clock::now() + p->source->timeout());
    });
  });
}

void KeepaliveSweep::maybeReturnFreedMemory() {
  // after a wave of relays has ended, let the process hand the heap they
  // used back to the system instead of keeping it for a wave that may never
  // come; the high mark is kept by the registry, so a wave that came and went
  // between two ticks counts too
  if (return_freed_memory_ && registry_->WaveHasEnded()) return_freed_memory_();
}

asio::awaitable<void> KeepaliveSweep::tick() {
  auto self = shared_from_this();
  const auto period = std::max<std::chrono::nanoseconds>(timeout_ * 8 / 10, 1ms);
  auto next = std::chrono::steady_clock::now() + period;
  while (!closing_.load()) {
    timer_.expires_at(next);
    co_await timer_.async_wait(use_tuple);
    if (closing_.load()) break;
    pingAll();
    maybeReturnFreedMemory();
    next += period;
    // a pass that overran leaves one tick waiting; the others are dropped
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next += ((now - next) / period) * period;
  }
  // each relay leaves the registry as its target pump ends
  registry_->ForEach([](const std::shared_ptr<peer>& p) { p->Close(EndedBy::kShutdown, {}); });
}

}  // namespace tarn::relay
