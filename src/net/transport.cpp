#include "net/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::net {
namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> Transport::Handshake(Deadline& deadline) {
  boost::system::error_code ec;
  if (!tls_) co_return ec;
  while (!tls_->Handshake(ec)) {
    auto [wec] = co_await sock_.async_wait(
        tls_->wait_type(), asio::bind_cancellation_slot(deadline.Guard(), asio::as_tuple(asio::use_awaitable)));
    deadline.Done();
    if (wec) co_return GuardedCode(deadline, wec);
  }
  co_return ec;
}

std::size_t Transport::TlsWriteNow(asio::const_buffer buf, boost::system::error_code& ec) {
  std::size_t n = 0;
  // one record per call with partial writes on: go on while OpenSSL takes them
  while (n < buf.size()) {
    const std::size_t k = tls_->Write(buf + n, ec);
    if (ec == asio::error::would_block) {
      ec = {};
      break;
    }
    if (ec) return n;
    n += k;
  }
  return n;
}

void Transport::ShutdownSend(boost::system::error_code& ec) {
  if (tls_ && !std::exchange(told_, true)) tls_->Shutdown();
  sock_.shutdown(Socket::shutdown_send, ec);
}

void Transport::Shutdown() {
  if (tls_ && !std::exchange(told_, true)) tls_->Shutdown();
  Drop();
}

void Transport::Drop() {
  boost::system::error_code ec;
  sock_.shutdown(Socket::shutdown_both, ec);  // fails only when the connection is gone already
}

void Transport::Close() {
  if (tls_ && !std::exchange(told_, true)) tls_->Shutdown();
  boost::system::error_code ec;
  sock_.close(ec);  // fails only when the descriptor is gone already, which is what we want
}

}  // namespace tarn::net
