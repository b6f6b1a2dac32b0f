#include "relay/limit_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarn::relay {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNever = Clock::time_point::max();

// `at + d`, or never when a limit from a reply is too large to add.
Clock::time_point After(Clock::time_point at, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return kNever;
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  return step >= kNever - at ? kNever : at + step;
}

// the earliest due on top
bool Later(const auto& a, const auto& b) { return a.due > b.due; }

}  // namespace

LimitCheck CheckLimits(Clock::time_point start, std::chrono::nanoseconds max_duration, Clock::time_point last_input,
                       std::chrono::nanoseconds idle_timeout, Clock::time_point now) {
  const auto time_due = After(start, max_duration);
  const auto idle_due = After(last_input, idle_timeout);
  // never is never due, whatever `now` is
  if (time_due == kNever && idle_due == kNever) return {nullptr, kNever};
  // the limit that came due first names the close; on a tie, the time limit
  if (time_due <= idle_due && time_due <= now) return {"session time limit reached", time_due};
  if (idle_due < time_due && idle_due <= now) return {"session idle", idle_due};
  return {nullptr, std::min(time_due, idle_due)};
}

LimitWatch::LimitWatch(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

void LimitWatch::Start() { asio::co_spawn(strand_, run(), asio::detached); }

void LimitWatch::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->due_ = {};
    self->timer_.cancel();
  });
}

void LimitWatch::Add(const std::shared_ptr<peer>& p) {
  const auto check = CheckLimits(p->Start(), p->MaxDuration(), p->LastInput(), p->IdleTimeout(), Clock::now());
  if (check.due == kNever) return;
  asio::post(strand_, [self = shared_from_this(), e = Entry{check.due, p}]() mutable {
    if (self->stopped_) return;
    const bool earliest = self->due_.empty() || e.due < self->due_.front().due;
    self->push(std::move(e));
    // the timer waits for a later entry: wake it to arm at this one
    if (earliest) self->timer_.cancel();
  });
}

void LimitWatch::Ended() {
  asio::post(strand_, [self = shared_from_this()] {
    if (++self->ended_ > self->due_.size() / 2) self->dropEnded();
  });
}

void LimitWatch::push(Entry e) {
  due_.push_back(std::move(e));
  std::push_heap(due_.begin(), due_.end(), Later<Entry, Entry>);
}

void LimitWatch::dropEnded() {
  // an ended relay's entry would keep the relay's block allocated until its due
  std::erase_if(due_, [](const Entry& e) {
    const auto p = e.relay.lock();
    return !p || p->Ending();
  });
  std::make_heap(due_.begin(), due_.end(), Later<Entry, Entry>);
  ended_ = 0;
}

void LimitWatch::meetDue(Clock::time_point now) {
  while (!due_.empty() && due_.front().due <= now) {
    std::pop_heap(due_.begin(), due_.end(), Later<Entry, Entry>);
    Entry e = std::move(due_.back());
    due_.pop_back();
    const auto p = e.relay.lock();
    if (!p || p->Ending()) continue;
    // the idle limit is looked at lazily: input since the entry was made moves it on
    const auto check = CheckLimits(p->Start(), p->MaxDuration(), p->LastInput(), p->IdleTimeout(), now);
    if (check.reason) {
      p->CloseWith(1008, check.reason);
      continue;
    }
    e.due = check.due;
    push(std::move(e));
  }
}

asio::awaitable<void> LimitWatch::run() {
  auto self = shared_from_this();
  while (!stopped_) {
    timer_.expires_at(due_.empty() ? kNever : due_.front().due);
    // woken early when an earlier entry comes or the watch stops; either way the loop looks again
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    meetDue(Clock::now());
  }
}

}  // namespace tarn::relay
