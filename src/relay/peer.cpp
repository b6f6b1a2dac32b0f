#include "relay/peer.hpp"

#include "relay/duration_text.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>

namespace tarn::relay {

std::string CloseLine(const RelayEnd& end) {
  return fmt::format("close VNC: source={}, target={}, duration={}, from={}, err={}", end.source, end.target,
                     DurationText(end.duration), end.from, end.err ? end.err.text() : std::string("<nil>"));
}

peer::peer(std::shared_ptr<Logger> logger, std::shared_ptr<RelayEvents> events,
           std::shared_ptr<net::WebSocketConn> source_, boost::asio::ip::tcp::socket target_,
           std::chrono::steady_clock::time_point start_, boost::asio::ip::tcp::endpoint client)
    : source(std::move(source_)),
      target(std::move(target_)),
      start(start_),
      logger_(std::move(logger)),
      events_(std::move(events)),
      source_ep_(client) {
  boost::system::error_code ec;
  target_ep_ = target.remote_endpoint(ec);  // only the close line reads it
}

std::string peer::SourceAddr() const { return net::FormatEndpoint(source_ep_); }
std::string peer::TargetAddr() const { return net::FormatEndpoint(target_ep_); }

void peer::Close(EndedBy by, net::Error err) {
  std::int32_t expected = 0;
  if (!closed.compare_exchange_strong(expected, 1)) return;
  // the connections belong to the relay's strand; run there (inline when already on it)
  boost::asio::dispatch(source->get_executor(), [self = shared_from_this(), by, err = std::move(err)]() mutable {
    boost::system::error_code ec;
    self->target.close(ec);  // a failed close leaves nothing to undo
    self->source->CloseWith(1000, "close");
    if (!self->logger_ && !self->events_) return;
    RelayEnd end;
    end.source = self->SourceAddr();
    end.target = self->TargetAddr();
    end.duration = std::chrono::steady_clock::now() - self->start;
    end.by = by;
    end.from = by == EndedBy::kViewer ? end.source : by == EndedBy::kVncServer ? end.target : std::string();
    end.err = std::move(err);
    if (self->logger_) self->logger_->Infof(CloseLine(end));
    if (self->events_) self->events_->Closed(end);
  });
}

}  // namespace tarn::relay
