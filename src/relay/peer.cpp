#include "relay/peer.hpp"

#include "relay/duration_text.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>

namespace tarn::relay {

peer::peer(std::shared_ptr<Logger> logger_, bool log_enabled, std::shared_ptr<net::WebSocketConn> source_,
           boost::asio::ip::tcp::socket target_, std::chrono::steady_clock::time_point start_)
    : logger(std::move(logger_)),
      source(std::move(source_)),
      target(std::move(target_)),
      start(start_),
      log_enabled_(log_enabled) {
  boost::system::error_code ec;
  target_ep_ = target.remote_endpoint(ec);  // only the close line reads it
}

std::string peer::SourceAddr() const { return net::FormatEndpoint(source->RemoteEndpoint()); }
std::string peer::TargetAddr() const { return net::FormatEndpoint(target_ep_); }

std::chrono::steady_clock::time_point peer::LastInput() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_input.load(std::memory_order_relaxed)));
}

void peer::SetLastInput(std::chrono::steady_clock::time_point t) {
  last_input.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

void peer::Close(std::string addr, net::Error err) { Close(std::move(addr), std::move(err), 1000, "close"); }

bool peer::CloseWith(std::uint16_t code, std::string reason) {
  net::Error err(reason);
  return Close("", std::move(err), code, std::move(reason));
}

bool peer::Close(std::string addr, net::Error err, std::uint16_t code, std::string reason) {
  std::int32_t expected = 0;
  if (!closed.compare_exchange_strong(expected, 1)) return false;
  // the connections belong to the relay's strand; run there (inline when already on it)
  boost::asio::dispatch(source->get_executor(), [self = shared_from_this(), addr = std::move(addr),
                                                 err = std::move(err), code, reason = std::move(reason)] {
    boost::system::error_code ec;
    self->target.close(ec);  // a failed close leaves nothing to undo
    self->source->CloseWith(code, reason);
    if (self->log_enabled_) {
      std::string line = fmt::format(
          "close VNC: source={}, target={}, duration={}, from={}, err={}", self->SourceAddr(), self->TargetAddr(),
          DurationText(std::chrono::steady_clock::now() - self->start), addr, err ? err.text() : std::string("<nil>"));
      if (!self->input_note.empty()) line += ", input=" + self->input_note;
      self->logger->Infof(line);
    }
  });
  return true;
}

}  // namespace tarn::relay
