/*
 * Waits by suspending coroutines on timers, which leaves the thread free for other work; the
 * worker pool runs detached and is watched by polling its shared tally.
 */
#include "coroutine_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tarn::bench {
namespace asio = boost::asio;

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> WaitUntil(const std::function<bool()>& done, Clock::duration limit, Clock::duration every) {
  const auto end = Clock::now() + limit;
  // Testing before the deadline lets a condition that already holds win even with a zero limit.
  // The wait can overrun by one poll: a 12 ms limit with 5 ms steps gives up at about 15 ms.
  while (!done()) {
    if (Clock::now() >= end) co_return false;
    co_await Sleep(every);
  }
  co_return true;
}

asio::awaitable<TurnsResult> InTurns(std::size_t n, int workers,
                                     std::function<asio::awaitable<std::string>(std::size_t)> step,
                                     Clock::duration limit) {
  struct Shared {
    std::size_t next = 0;
    TurnsResult result;
  };
  auto shared = std::make_shared<Shared>();
  const auto ex = co_await asio::this_coro::executor;
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(
        ex,
        [shared, step, n]() -> asio::awaitable<void> {
          while (shared->next < n && shared->result.error.empty()) {
            // Claimed before the step can suspend, so no two workers get the same index; this
            // needs no lock only while one thread runs them all.
            const std::size_t i = shared->next++;
            if (std::string e = co_await step(i); !e.empty() && shared->result.error.empty())
              shared->result.error = std::move(e);
            ++shared->result.done;
          }
        },
        asio::detached);
  }
  const bool ended =
      co_await WaitUntil([&] { return shared->result.done == n || !shared->result.error.empty(); }, limit);
  // A copy, because workers still inside a step may go on writing to the shared state.
  TurnsResult r = shared->result;
  r.timed_out = !ended;
  co_return r;
}

}  // namespace tarn::bench
