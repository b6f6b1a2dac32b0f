// A connection's byte stream: a non-blocking TCP socket, with a TLS session
// when the connection is TLS, chosen once where the connection is accepted
// or dialled. Whoever reads or writes the connection (the HTTP server, the
// WebSocket endpoint, a dialled client) goes through it and never asks which
// kind it is; a plain connection costs exactly the system calls of the bare
// socket. Every call is made on the connection's strand.
#pragma once

#include "net/deadline.hpp"
#include "net/speculative_io.hpp"
#include "net/tls_session.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace tarn::net {

class Transport {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Socket = boost::asio::ip::tcp::socket;

  // `sock` is non-blocking (made so where it was accepted or dialled); with
  // `tls`, every byte goes through that session, whose handshake may still be ahead.
  explicit Transport(Socket sock, std::unique_ptr<TlsSession> tls = nullptr)
      : sock_(std::move(sock)), tls_(std::move(tls)) {}
  Transport(Transport&&) noexcept = default;
  Transport& operator=(Transport&&) noexcept = default;

  // The TLS handshake, waiting for what OpenSSL asks within `deadline`
  // (timed_out when it passed); nothing to do on a plain connection.
  boost::asio::awaitable<boost::system::error_code> Handshake(Deadline& deadline);

  // Reads what is there now; would_block when the caller must co_await
  // WaitReadable first. Plain: after a short read (the kernel had no more)
  // the next call says would_block without asking, so the wait comes at
  // once. TLS: OpenSSL is always asked first, as it may hold decrypted bytes
  // the kernel no longer shows.
  std::size_t ReadNow(boost::asio::mutable_buffer buf, boost::system::error_code& ec) {
    if (tls_) return tls_->Read(buf, ec);
    if (std::exchange(drained_, false)) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    const std::size_t n = net::ReadNow(sock_, buf, ec);
    drained_ = !ec && n < buf.size();
    return n;
  }

  // Writes what the connection takes now of one buffer or a sequence, in one
  // gathered system call when plain, record after record over TLS; 0 without
  // an error when it takes nothing. Over TLS a call after one that took less
  // passes the same bytes on, as OpenSSL asks.
  template <class ConstBuffers>
  std::size_t WriteNow(const ConstBuffers& bufs, boost::system::error_code& ec) {
    if (!tls_) return net::WriteNow(sock_, bufs, ec);
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      const boost::asio::const_buffer buf(*it);
      const std::size_t k = TlsWriteNow(buf, ec);
      n += k;
      if (ec || k < buf.size()) break;
    }
    return n;
  }

  // Waits until a read can go on: the socket readable, or over TLS whatever
  // the last would_block asked for (a key update's answer needs it writable).
  template <class Token>
  auto WaitReadable(Token&& token) {
    return sock_.async_wait(tls_ ? tls_->wait_type() : Socket::wait_read, std::forward<Token>(token));
  }

  // The stream that Beast and asio::async_read/async_write take. Plain: the
  // socket's own operations, untouched. TLS: each operation does what
  // OpenSSL allows now and waits for readiness only when it asks; a result in
  // hand is posted, never handed back from inside the call.
  executor_type get_executor() { return sock_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    if (!tls_) return sock_.async_read_some(bufs, std::forward<Token>(token));
    return RunTls<false>(First<boost::asio::mutable_buffer>(bufs), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    if (!tls_) return sock_.async_write_some(bufs, std::forward<Token>(token));
    return RunTls<true>(First<boost::asio::const_buffer>(bufs), std::forward<Token>(token));
  }

  // Ends the sending side: over TLS a close_notify first (if the kernel takes
  // it now), then the TCP FIN. Reading goes on.
  void ShutdownSend(boost::system::error_code& ec);
  // Both directions, the TLS peer told first: the end after a last answer.
  void Shutdown();
  // Both directions without a word: a connection refused, timed out or gone.
  void Drop();
  // Closes the descriptor, which cancels what waits on it; a TLS peer not told yet is told first.
  void Close();

  // A dialled plain connection becomes TLS: every byte from here on goes
  // through `tls` (made on this socket), whose handshake is still ahead.
  void StartTls(std::unique_ptr<TlsSession> tls) { tls_ = std::move(tls); }

  bool is_tls() const { return tls_ != nullptr; }
  TlsSession* tls() { return tls_.get(); }
  Socket& socket() { return sock_; }
  const Socket& socket() const { return sock_; }

 private:
  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& bufs) {
    auto it = boost::asio::buffer_sequence_begin(bufs);
    return it == boost::asio::buffer_sequence_end(bufs) ? Buffer{} : Buffer(*it);
  }

  std::size_t TlsWriteNow(boost::asio::const_buffer buf, boost::system::error_code& ec);

  template <bool kWrite, class Buffer, class Token>
  auto RunTls(Buffer buf, Token&& token) {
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
              n = TlsWriteNow(buf, ec);
              if (!ec && n == 0) ec = boost::asio::error::would_block;
            } else {
              n = tls_->Read(buf, ec);
            }
            if (ec == boost::asio::error::would_block) {
              sock_.async_wait(tls_->wait_type(), boost::asio::append(std::move(self), std::size_t{0}, Step::kTry));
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

  Socket sock_;
  std::unique_ptr<TlsSession> tls_;  // null: plain, read and written by the system calls alone
  bool drained_ = false;             // plain: the last ReadNow was short, wait before the next
  bool told_ = false;                // TLS: close_notify has been offered
};

}  // namespace tarn::net
