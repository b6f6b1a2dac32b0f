// An HTTPS backend for tests: a blocking OpenSSL server on loopback serving
// one fixed reply to each request, with a certificate made in the test, and
// optionally asking for a client certificate from a given CA. Its thread
// ends with it; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarn::test {

// The constructor loads the certificate pair, binds the socket and starts one thread, which
// handles connections one at a time: handshake, one request read in full, one reply, close. The
// test's thread reads the port, set before that thread starts, and two results the server thread
// writes: an atomic count and a name under a mutex. Destruction raises the stop flag and joins
// before releasing the socket and context, because the loop uses both until it ends.
class TlsBackend {
 public:
  // `pair` is served; a non-empty `client_ca_pem` makes a client certificate from that CA required.
  TlsBackend(const std::string& cert_pem, const std::string& key_pem, std::string body,
             const std::string& client_ca_pem = "")
      : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (SSL_CTX_use_certificate(ctx_, x) != 1 || SSL_CTX_use_PrivateKey(ctx_, k) != 1)
      throw std::runtime_error("backend pair");
    // The context holds its own references to the certificate and key, so these can go.
    X509_free(x);
    EVP_PKEY_free(k);
    if (!client_ca_pem.empty()) {
      b = BIO_new_mem_buf(client_ca_pem.data(), static_cast<int>(client_ca_pem.size()));
      X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second
      // flag makes that handshake fail.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at zero, so the kernel picked a free one; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsBackend() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsBackend(const TlsBackend&) = delete;
  TlsBackend& operator=(const TlsBackend&) = delete;

  std::uint16_t port() const { return port_; }
  int served() const { return served_.load(); }
  // The subject CN of the last client certificate seen ("" when none).
  std::string client_cn() {
    std::lock_guard lk(mu_);
    return client_cn_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ while idle; waiting in accept instead would
      // block the destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The limit applies to each socket read or write, not to the connection as a whole.
      timeval tv{3, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) Serve(ssl);
      // OpenSSL's error queue belongs to the thread, so a failed connection's entries would
      // otherwise still be there for the next one.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }

  void Serve(SSL* ssl) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      std::lock_guard lk(mu_);
      client_cn_ = cn;
      X509_free(peer);
    }
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    // Until the blank line is found only the first test matters; then `want` body bytes must
    // follow. A 60-byte head announcing 10 bytes ends the loop at 70.
    while (head_end == std::string::npos || in.size() < head_end + want) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return;
      in.append(buf, n);
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        std::string lower = in.substr(0, head_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The match is 18 characters long, so p + 18 is the first digit, and stoul stops at the
        // line's end. Without the header `want` stays 0 and the request ends with its head.
        if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos)
          want = std::stoul(lower.substr(p + 18));
      }
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    std::size_t n = 0;
    SSL_write_ex(ssl, reply.data(), reply.size(), &n);
    SSL_shutdown(ssl);
    ++served_;
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::mutex mu_;
  std::string client_cn_;
  std::thread thread_;
};

}  // namespace tarn::test
