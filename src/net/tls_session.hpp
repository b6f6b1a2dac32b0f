// One TLS connection over a non-blocking socket: OpenSSL reads and writes the
// socket itself, and each call does what the kernel allows now; when it
// cannot go on, it says which readiness to wait for, just as a plain read or
// write says "would block". The socket stays the caller's. OpenSSL writes
// with write(2): the process ignores SIGPIPE (the entry does).
#pragma once

#include "net/tls_server_context.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// A socket and its TLS session as a stream that Beast and asio::async_write
// take: each operation tries at once and waits for readiness only when
// OpenSSL asks for it; a result in hand is posted, never handed back from
// inside the call.
class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsStream(boost::asio::ip::tcp::socket& sock, TlsSession& tls) : sock_(sock), tls_(tls) {}
  executor_type get_executor() { return sock_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return Run<false>(boost::asio::buffer_sequence_begin(bufs) == boost::asio::buffer_sequence_end(bufs)
                          ? boost::asio::mutable_buffer{}
                          : boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(bufs)),
                      std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return Run<true>(boost::asio::buffer_sequence_begin(bufs) == boost::asio::buffer_sequence_end(bufs)
                         ? boost::asio::const_buffer{}
                         : boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(bufs)),
                     std::forward<Token>(token));
  }

 private:
  template <bool kWrite, class Buffer, class Token>
  auto Run(Buffer buf, Token&& token) {
    enum class Step { kTry, kDone };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buf, first = true](auto& self, boost::system::error_code ec = {}, std::size_t n = 0,
                                  Step step = Step::kTry) mutable {
          if (step == Step::kDone) return self.complete(ec, n);
          const bool now = std::exchange(first, false);
          if (!ec) {
            if (buf.size() == 0) {
              n = 0;
            } else if constexpr (kWrite) {
              n = tls_.Write(buf, ec);
            } else {
              n = tls_.Read(buf, ec);
            }
            if (ec == boost::asio::error::would_block) {
              sock_.async_wait(tls_.wait_type(), boost::asio::append(std::move(self), std::size_t{0}, Step::kTry));
              return;
            }
          }
          if (now) {
            auto ex = sock_.get_executor();
            boost::asio::post(ex, boost::asio::append(std::move(self), ec, n, Step::kDone));
            return;
          }
          self.complete(ec, n);
        },
        token, sock_);
  }

  boost::asio::ip::tcp::socket& sock_;
  TlsSession& tls_;
};

}  // namespace tarn::net
