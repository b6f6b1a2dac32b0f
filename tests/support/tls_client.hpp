// A blocking OpenSSL client over loopback for tests, every wait bounded by
// the socket's own time-outs: it can trust a test CA, pin protocol
// versions, offer ALPN and resume a session.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {

struct TlsClientOptions {
  std::string ca_pem;  // trusted; empty: no verification
  std::string host = "localhost";
  int min_version = TLS1_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string alpn = "http/1.1";  // empty: none offered
  std::string tls13_suites;       // TLS 1.3 suites offered, in the client's order; empty: OpenSSL's
  SSL_SESSION* resume = nullptr;  // a session to resume
  // Sent before the handshake (a PROXY header), in one write with the first
  // `hello_with_preamble` bytes of the ClientHello; the rest follows after a pause.
  std::string preamble;
  std::size_t hello_with_preamble = std::string::npos;
  std::chrono::milliseconds timeout{5000};
};

class TlsClient {
 public:
  TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() { Close(); }

  // Connects and shakes hands; false with error() on a refused handshake.
  bool Connect(std::uint16_t port, const TlsClientOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // old protocol versions are allowed here only so that the server is what refuses them
    SSL_CTX_set_security_level(ctx_, 0);
    if (o.max_version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (!o.tls13_suites.empty()) SSL_CTX_set_ciphersuites(ctx_, o.tls13_suites.c_str());
    if (!o.ca_pem.empty()) {
      BIO* b = BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size()));
      X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(o.timeout.count() / 1000),
               static_cast<suseconds_t>(o.timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, o.host.c_str());
    if (!o.ca_pem.empty()) SSL_set1_host(ssl_, o.host.c_str());
    if (!o.alpn.empty()) {
      std::string wire(1, static_cast<char>(o.alpn.size()));
      wire += o.alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (o.resume != nullptr) SSL_set_session(ssl_, o.resume);
    if (!o.preamble.empty()) SendPreamble(o);
    if (SSL_connect(ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      error_ = buf;
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // The preamble and the ClientHello as the options cut them, on the socket;
  // the session then goes on reading and writing the socket.
  void SendPreamble(const TlsClientOptions& o) {
    // the first flight goes to memory: the session stops there for the server's answer
    BIO* in = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out);
    const int r = SSL_connect(ssl_);
    if (r == 1 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) throw std::runtime_error("no ClientHello");
    char* p = nullptr;
    const long n = BIO_get_mem_data(out, &p);
    const std::string hello(p, static_cast<std::size_t>(n));
    const std::size_t first = std::min(o.hello_with_preamble, hello.size());
    SendAll(o.preamble + hello.substr(0, first));
    if (first < hello.size()) {
      // a pause, so that the rest most likely reaches the server in a read of its own
      ::usleep(50'000);
      SendAll(hello.substr(first));
    }
    SSL_set_fd(ssl_, fd_);  // frees the memory BIOs
  }

  void SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const std::string& error() const { return error_; }
  SSL* ssl() const { return ssl_; }
  std::string Version() const { return SSL_get_version(ssl_); }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The served leaf's serial number as hex; tells two pairs apart.
  std::string PeerSerial() const {
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (x == nullptr) return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return s;
  }

  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) throw std::runtime_error("TLS write failed");
      data.remove_prefix(n);
    }
  }

  // Writes `out` while reading as many bytes back, interleaved (one SSL
  // object serves one thread), so neither side waits for the other to
  // finish; returns what was read, short on end of stream or time-out.
  std::string Exchange(std::string_view out, std::size_t expect,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string in;
    std::vector<char> buf(65536);
    const auto until = std::chrono::steady_clock::now() + bound;
    bool write_wants_read = false;
    while (in.size() < expect && std::chrono::steady_clock::now() < until) {
      short events = POLLIN;
      if (!out.empty()) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, out.data(), std::min<std::size_t>(out.size(), 65536), &n) == 1) {
          out.remove_prefix(n);
        } else {
          const int e = SSL_get_error(ssl_, 0);
          if (e == SSL_ERROR_WANT_WRITE)
            events |= POLLOUT;
          else if (e == SSL_ERROR_WANT_READ)
            write_wants_read = true;
          else
            break;
        }
      }
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) {
        in.append(buf.data(), n);
        continue;
      }
      const int e = SSL_get_error(ssl_, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      if (!out.empty() && !write_wants_read && !(events & POLLOUT)) continue;
      pollfd p{fd_, events, 0};
      ::poll(&p, 1, 100);
      write_wants_read = false;
    }
    ::fcntl(fd_, F_SETFL, flags);
    return in;
  }

  // Reads exactly n bytes, or fewer at end of stream / time-out.
  std::string ReadExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      std::size_t k = 0;
      if (SSL_read_ex(ssl_, out.data() + got, n - got, &k) != 1) break;
      got += k;
    }
    out.resize(got);
    return out;
  }

  // Reads until "\r\n\r\n" (a response head); empty on failure.
  std::string ReadHead() {
    std::string out;
    char c;
    while (out.size() < 65536 && out.find("\r\n\r\n") == std::string::npos) {
      std::size_t k = 0;
      if (SSL_read_ex(ssl_, &c, 1, &k) != 1) return {};
      out.push_back(c);
    }
    return out;
  }

  // True once the server has closed the connection (end of stream or error).
  bool ReadsEnd() {
    char c;
    std::size_t k = 0;
    return SSL_read_ex(ssl_, &c, 1, &k) != 1;
  }

  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string error_;
};

}  // namespace tarn::test
