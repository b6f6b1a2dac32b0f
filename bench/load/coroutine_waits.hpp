// Waits inside a coroutine of the tools' one-thread io_context: a plain
// sleep, a bounded wait for a condition, and work spread over a few workers
// at a time. Every wait ends by its own limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> Sleep(Clock::duration d);

// Seconds as a duration of the clock, for the tools' options.
inline Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Polls `done` every `every` for at most `limit`; false when time ran out.
boost::asio::awaitable<bool> WaitUntil(const std::function<bool()>& done, Clock::duration limit,
                                       Clock::duration every = std::chrono::milliseconds(5));

struct TurnsResult {
  std::size_t done = 0;  // steps that ended, well or not
  std::string error;     // the first step's error text; empty when none failed
  bool timed_out = false;
};

// Runs step(i) for every i in [0, n), `workers` at a time, until all have
// ended, one has failed (a step returns its error text, empty when it worked)
// or `limit` has passed. Steps still under way then are left running on the
// shared state they hold, never on the caller's.
boost::asio::awaitable<TurnsResult> InTurns(std::size_t n, int workers,
                                            std::function<boost::asio::awaitable<std::string>(std::size_t)> step,
                                            Clock::duration limit);

}  // namespace tarn::bench
