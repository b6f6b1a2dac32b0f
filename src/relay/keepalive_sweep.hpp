// The keepalive sweep: on a strand of its own, pings every registered viewer
// each period and, once stopped, closes every relay registered then.
#pragma once

#include "relay/relay_registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tarn::relay {

class KeepaliveSweep : public std::enable_shared_from_this<KeepaliveSweep> {
 public:
  // The period is 8/10 of `timeout`, the viewers' read time limit that each ping renews.
  // `return_freed_memory`: the process's hook, called after a wave of relays has ended; may be empty.
  KeepaliveSweep(const boost::asio::any_io_executor& ex, std::shared_ptr<RelayRegistry> registry,
                 std::chrono::nanoseconds timeout, std::function<void()> return_freed_memory);

  // The first pass comes one period after this.
  void Start();
  // Ends the sweep, which then closes every registered relay; any thread. A second call does nothing.
  void Stop();

 private:
  boost::asio::awaitable<void> tick();
  void pingAll();
  void maybeReturnFreedMemory();

  std::shared_ptr<RelayRegistry> registry_;
  std::chrono::nanoseconds timeout_;
  std::function<void()> return_freed_memory_;
  std::atomic<bool> closing_{false};
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
};

}  // namespace tarn::relay
