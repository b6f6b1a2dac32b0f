#include "net/tls_session.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <climits>
#include <utility>

namespace tarn::net {
namespace asio = boost::asio;

std::unique_ptr<TlsSession> TlsSession::Server(const TlsServerContext& ctx, asio::ip::tcp::socket& sock,
                                               std::string_view already_read) {
  // the session holds its own reference to the context, which a reload may drop meanwhile
  SSL* ssl = SSL_new(ctx.native());
  if (ssl == nullptr) return nullptr;
  if (already_read.empty()) {
    if (SSL_set_fd(ssl, sock.native_handle()) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(ssl));
  }
  // OpenSSL reads the bytes in hand from memory first and writes to the socket
  BIO* socket_bio = BIO_new_socket(sock.native_handle(), BIO_NOCLOSE);
  BIO* head = BIO_new(BIO_s_mem());
  if (socket_bio == nullptr || head == nullptr || already_read.size() > INT_MAX ||
      BIO_write(head, already_read.data(), static_cast<int>(already_read.size())) !=
          static_cast<int>(already_read.size())) {
    BIO_free(socket_bio);
    BIO_free(head);
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  // once emptied, the memory asks to retry, as a socket without data does, and the session turns to the socket
  BIO_set_mem_eof_return(head, -1);
  SSL_set_bio(ssl, head, socket_bio);
  SSL_set_accept_state(ssl);
  std::unique_ptr<TlsSession> session(new TlsSession(ssl));
  session->socket_bio_ = socket_bio;
  return session;
}

std::unique_ptr<TlsSession> TlsSession::Client(SSL_CTX* ctx, asio::ip::tcp::socket& sock,
                                               const std::string& server_name) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  std::unique_ptr<TlsSession> session(new TlsSession(ssl));
  if (SSL_set_fd(ssl, sock.native_handle()) != 1) return nullptr;
  if (!server_name.empty()) {
    boost::system::error_code ec;
    // an address is checked as one, and SNI carries host names only
    asio::ip::make_address(server_name, ec);
    const bool named =
        ec ? SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 && SSL_set1_host(ssl, server_name.c_str()) == 1
           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) == 1;
    if (!named) {
      ERR_clear_error();
      return nullptr;
    }
  }
  SSL_set_connect_state(ssl);
  return session;
}

bool TlsSession::ReadSocketFromNowOn() {
  if (socket_bio_ == nullptr || BIO_ctrl_pending(SSL_get_rbio(ssl_)) != 0) return false;
  // the socket's BIO becomes the read side as well; the emptied memory is freed
  BIO_up_ref(socket_bio_);
  SSL_set0_rbio(ssl_, std::exchange(socket_bio_, nullptr));
  return true;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

boost::system::error_code TlsSession::Failure(int ret) {
  const int saved_errno = errno;
  const int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      wait_ = asio::socket_base::wait_read;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      wait_ = asio::socket_base::wait_write;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      // a peer that closed without close_notify has simply gone, as a plain one would
      if (saved_errno == 0) return asio::error::eof;
      return {saved_errno, boost::system::system_category()};
    }
    default: {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::error::eof;
      if (err == 0) return asio::error::connection_aborted;
      return {static_cast<int>(err), asio::error::get_ssl_category()};
    }
  }
}

bool TlsSession::Handshake(boost::system::error_code& ec) {
  for (;;) {
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // bytes sent ahead of the server's answer cannot outlast a client's handshake
      ec = socket_bio_ == nullptr || ReadSocketFromNowOn() ? boost::system::error_code{}
                                                           : boost::system::error_code{asio::error::connection_aborted};
      return true;
    }
    ec = Failure(r);
    // the bytes in hand are taken: the socket, which may hold the rest already, is read at once
    if (ec == asio::error::would_block && wait_ == asio::socket_base::wait_read && ReadSocketFromNowOn()) continue;
    return ec != asio::error::would_block;
  }
}

std::size_t TlsSession::Read(asio::mutable_buffer buf, boost::system::error_code& ec) {
  std::size_t n = 0;
  errno = 0;
  const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (r == 1) {
    ec = {};
    return n;
  }
  ec = Failure(r);
  return 0;
}

std::size_t TlsSession::Write(asio::const_buffer buf, boost::system::error_code& ec) {
  std::size_t n = 0;
  errno = 0;
  const int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
  if (r == 1) {
    ec = {};
    return n;
  }
  ec = Failure(r);
  return 0;
}

void TlsSession::Shutdown() {
  // only after a finished handshake; a failed one has nothing to close politely
  if (SSL_is_init_finished(ssl_) != 1) return;
  errno = 0;
  // one try: a peer that does not take it now will see the TCP close instead
  if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

std::string TlsSession::Version() const { return SSL_get_version(ssl_); }

}  // namespace tarn::net
