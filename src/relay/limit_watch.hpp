// Meets each relay's session limits (time, idle) on time: a due list per
// handler and one timer armed at the earliest due, on a strand of its own.
#pragma once

#include "relay/peer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace tarn::relay {

// What a relay's limits say at `now`: the reason of the limit that came due
// first (null while none has), and when it came or will come due.
struct LimitCheck {
  const char* reason = nullptr;
  std::chrono::steady_clock::time_point due;
};

// A limit <= 0 is none. With neither, `due` is time_point::max().
LimitCheck CheckLimits(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds max_duration,
                       std::chrono::steady_clock::time_point last_input, std::chrono::nanoseconds idle_timeout,
                       std::chrono::steady_clock::time_point now);

class LimitWatch : public std::enable_shared_from_this<LimitWatch> {
 public:
  // `ex`: the executor the watch makes its own strand on. Use Start to run it.
  explicit LimitWatch(const boost::asio::any_io_executor& ex);

  void Start();
  // Stops the timer and drops every entry; any thread. Later calls of Add do nothing.
  void Stop();

  // Watches a relay that has a limit (a relay without one costs nothing:
  // never add it); any thread, once the relay's limits and start are set.
  void Add(const std::shared_ptr<peer>& p);
  // A watched relay has ended; its entry is dropped at the latest once half
  // the list has ended. Any thread.
  void Ended();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<peer> relay;
  };
  boost::asio::awaitable<void> run();
  void push(Entry e);
  void meetDue(std::chrono::steady_clock::time_point now);
  void dropEnded();

  // all below: touched on strand_ only
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  std::vector<Entry> due_;  // a min-heap by due
  std::size_t ended_ = 0;   // relays ended since the list was last cleared of them
  bool stopped_ = false;
};

}  // namespace tarn::relay
