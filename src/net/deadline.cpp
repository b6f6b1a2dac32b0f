#include "net/deadline.hpp"

#include <cassert>

namespace tarn::net {
namespace asio = boost::asio;

Deadline::Deadline(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

Deadline::~Deadline() { Stop(); }

asio::cancellation_slot Deadline::Guard() {
  // the slot still holds the last operation's handler: guarding a new one
  // before Done() would let a late cancel reach that stale handler
  assert(!state_->pending && "Guard() before the previous guarded operation's Done()");
  state_->pending = true;
  state_->expired = false;
  Arm(state_);
  return state_->cancel.slot();
}

void Deadline::CancelNow() {
  if (state_->pending) state_->cancel.emit(asio::cancellation_type::terminal);
}

void Deadline::Stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

void Deadline::Arm(const std::shared_ptr<State>& st) {
  // one wait at a time: a deadline moved meanwhile is seen when it wakes
  if (st->armed || st->stopped) return;
  st->armed = true;
  st->timer.expires_at(st->at);
  st->timer.async_wait([st](const boost::system::error_code& ec) {
    st->armed = false;
    if (ec || st->stopped || !st->pending) return;  // nothing left to guard
    if (Clock::now() >= st->at) {
      st->expired = true;
      st->cancel.emit(asio::cancellation_type::terminal);
    } else {
      Arm(st);  // the deadline moved meanwhile
    }
  });
}

}  // namespace tarn::net
