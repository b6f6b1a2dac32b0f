#include "socket_limits.hpp"

namespace tarn::bench {
namespace asio = boost::asio;

void ResetOnClose(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);  // a socket already gone needs no care
}

Bound::Bound(asio::ip::tcp::socket& s, std::chrono::milliseconds limit) : state_(std::make_shared<State>(s, limit)) {
  state_->timer.async_wait([st = state_](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    // the pending operation fails with the close; the socket's owner sees why
    if (!ec && st->socket) st->socket->close(ignored);
  });
}

Bound::~Bound() {
  state_->socket = nullptr;  // an expiry already queued must not touch the socket any more
  state_->timer.cancel();
}

}  // namespace tarn::bench
