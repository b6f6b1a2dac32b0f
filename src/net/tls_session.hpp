// One TLS connection, server or client side, over a non-blocking socket: OpenSSL reads and writes the
// socket itself, and each call does what the kernel allows now; when it
// cannot go on, it says which readiness to wait for, just as a plain read or
// write says "would block". The socket stays the caller's. OpenSSL writes
// with write(2): the process ignores SIGPIPE (the entry does).
#pragma once

#include "net/tls_server_context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarn::net {

class TlsSession {
 public:
  // A server session for the socket's descriptor; null when OpenSSL cannot make one.
  // `already_read`: bytes of the handshake read off the socket before (past a
  // PROXY header); OpenSSL reads them first, then the socket.
  static std::unique_ptr<TlsSession> Server(const TlsServerContext& ctx, boost::asio::ip::tcp::socket& sock,
                                            std::string_view already_read = {});

  // A client session for a dialled socket, made from `ctx` (its trust, its
  // verify mode, a client certificate when it holds one). A non-empty
  // `server_name` is sent as SNI (a host name) and is what the server's
  // certificate must name (a host name or an IP address). Null when OpenSSL
  // cannot make one.
  static std::unique_ptr<TlsSession> Client(SSL_CTX* ctx, boost::asio::ip::tcp::socket& sock,
                                            const std::string& server_name);

  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The handshake as far as it goes now: true when it is over (ec says how),
  // false when the caller waits for wait_type() and calls again.
  bool Handshake(boost::system::error_code& ec);

  // Plaintext read or written now; would_block when the caller must wait for
  // wait_type() first. A write after would_block is retried with the same
  // bytes (they may have moved). End of stream reads as eof, with or without
  // the peer's close_notify.
  std::size_t Read(boost::asio::mutable_buffer buf, boost::system::error_code& ec);
  std::size_t Write(boost::asio::const_buffer buf, boost::system::error_code& ec);

  // The readiness the last would_block waits for.
  boost::asio::socket_base::wait_type wait_type() const { return wait_; }

  // Sends close_notify if the kernel takes it now; never waits.
  void Shutdown();

  // The negotiated protocol ("TLSv1.3"); for tests and logs.
  std::string Version() const;

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  boost::system::error_code Failure(int ret);
  bool ReadSocketFromNowOn();

  SSL* ssl_;
  // The socket's BIO while OpenSSL still reads the bytes read before it from memory.
  BIO* socket_bio_ = nullptr;
  boost::asio::socket_base::wait_type wait_ = boost::asio::socket_base::wait_read;
};

}  // namespace tarn::net
