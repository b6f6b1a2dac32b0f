// One time limit for the operations of one strand: a deadline any coroutine
// on that strand may push forward, and one watchdog that sleeps until it,
// checks again, and only then cancels the pending operation through its
// cancellation slot, so the operation fails and Expired() says why.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tarn::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& ex);
  // Stops the watchdog; a guarded operation still pending is not cancelled.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Moves the deadline (earlier or later); the watchdog sees it when it wakes.
  void Set(Clock::time_point t) { state_->at = t; }
  Clock::time_point at() const { return state_->at; }

  // Starts guarding the next operation, which binds the slot returned: it
  // is cancelled (terminal) once the deadline has passed while it is pending.
  // One at a time: the previous guarded operation must have had its Done().
  boost::asio::cancellation_slot Guard();
  // The guarded operation has completed.
  void Done() { state_->pending = false; }
  // Whether the watchdog cancelled the last guarded operation.
  bool Expired() const { return state_->expired; }
  bool Pending() const { return state_->pending; }

  // Cancels the pending operation now (not read as a time-out).
  void CancelNow();
  // No more watching: the watchdog's timer is cancelled and never armed again.
  void Stop();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;
    Clock::time_point at = Clock::time_point::max();
    bool armed = false;
    bool pending = false;
    bool expired = false;
    bool stopped = false;
  };
  static void Arm(const std::shared_ptr<State>& st);
  // shared with the watchdog's handler, which may run after the owner is gone
  std::shared_ptr<State> state_;
};

// The error of an operation a Deadline guarded: a passed deadline reads as
// the time-out, anything else as itself.
inline boost::system::error_code GuardedCode(const Deadline& d, const boost::system::error_code& ec) {
  return d.Expired() ? make_error_code(boost::system::errc::timed_out) : ec;
}

}  // namespace tarn::net
