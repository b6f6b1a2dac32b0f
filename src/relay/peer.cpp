/*
 * Holds a relay's end and the figures others read from it while it runs. Close and CloseWith both
 * go through End, where an atomic flag picks the one call that acts; that call then moves to the
 * source connection's executor, closes both connections, and hands one RelayEnd record to the
 * logger and the listener. The byte counts and the last input time are atomics, so View can read
 * them while the pumps write.
 */
#include "relay/peer.hpp"

#include "relay/duration_text.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>

#include <algorithm>

namespace tarn::relay {

std::string CloseLine(const RelayEnd& end) {
  return fmt::format("close VNC: source={}, target={}, duration={}, from={}, err={}", end.source, end.target,
                     DurationText(end.duration), end.from, end.err ? end.err.text() : std::string("<nil>")) +
         (end.input_note.empty() ? std::string() : ", input=" + end.input_note);
}

peer::peer(std::shared_ptr<Logger> logger, std::shared_ptr<RelayEvents> events,
           std::shared_ptr<net::WebSocketConn> source_, net::Transport target_,
           std::chrono::steady_clock::time_point start, boost::asio::ip::tcp::endpoint client, SessionFacts facts)
    : source(std::move(source_)),
      target(std::move(target_)),
      start_(start),
      facts_(std::move(facts)),
      logger_(std::move(logger)),
      events_(std::move(events)),
      source_ep_(client) {
  boost::system::error_code ec;
  // Looked up now because End closes the target before it prints this address. With `ec` a failed
  // lookup does not throw and leaves an empty endpoint.
  target_ep_ = target.socket().remote_endpoint(ec);  // only the close line reads it
  // Otherwise the idle time would run from the clock's epoch until the first input.
  if (facts_.watched) SetLastInput(start);
}

SessionView peer::View(std::chrono::steady_clock::time_point now) const {
  // Input may be stored after the caller took `now`: 5.000 s less 5.002 s would give -2 ms, shown
  // as 0.
  return {facts_.id,
          facts_.name,
          SourceAddr(),
          facts_.target_text,
          facts_.started,
          std::max<std::chrono::nanoseconds>(now - LastInput(), std::chrono::nanoseconds(0)),
          bytes_to_vnc_.load(std::memory_order_relaxed),
          bytes_to_viewer_.load(std::memory_order_relaxed)};
}

std::string peer::SourceAddr() const { return net::FormatEndpoint(source_ep_); }
std::string peer::TargetAddr() const { return net::FormatEndpoint(target_ep_); }

std::chrono::steady_clock::time_point peer::LastInput() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_input_.load(std::memory_order_relaxed)));
}

void peer::SetLastInput(std::chrono::steady_clock::time_point t) {
  last_input_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

void peer::Close(EndedBy by, net::Error err) { End(by, std::move(err), 1000, "close"); }

bool peer::CloseWith(std::uint16_t code, std::string reason) {
  // Copies the reason, so this must come before the move below.
  net::Error err(reason);
  return End(EndedBy::kService, std::move(err), code, std::move(reason));
}

bool peer::End(EndedBy by, net::Error err, std::uint16_t code, std::string reason) {
  std::int32_t expected = 0;
  // Of two racing calls one swaps 0 for 1; the other finds 1 and leaves with false.
  if (!closed_.compare_exchange_strong(expected, 1)) return false;
  // the connections belong to the relay's strand; run there (inline when already on it)
  boost::asio::dispatch(source->get_executor(), [self = shared_from_this(), by, err = std::move(err), code,
                                                 reason = std::move(reason)]() mutable {
    self->target.Close();
    self->source->CloseWith(code, reason);
    if (!self->logger_ && !self->events_) return;
    RelayEnd end;
    end.id = self->facts_.id;
    end.source = self->SourceAddr();
    end.target = self->TargetAddr();
    end.duration = std::chrono::steady_clock::now() - self->start_;
    end.by = by;
    // Stays empty when the service ended the relay, as neither side did.
    end.from = by == EndedBy::kViewer ? end.source : by == EndedBy::kVncServer ? end.target : std::string();
    end.err = std::move(err);
    end.input_note = self->input_note_;
    if (self->logger_) self->logger_->Infof(CloseLine(end));
    if (self->events_) self->events_->Closed(end);
  });
  // True means this call won the end; the teardown may still be queued on the strand.
  return true;
}

}  // namespace tarn::relay
