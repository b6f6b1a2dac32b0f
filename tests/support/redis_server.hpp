// Debian's redis-server as a child process on a loopback port of its own,
// with nothing written to disk: plain, with a password or ACL users, or over
// TLS with certificates made by the test's CA. It is answering PING when
// the constructor returns; tests stop, continue, kill and restart it, and
// the destructor kills it.
#pragma once

#include "support/test_certs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

struct RedisOptions {
  std::string password;           // --requirepass: the default user's
  std::vector<std::string> user;  // --user and its rules: {"alice", "on", ">pw", "~*", "&*", "+@all"}
  bool tls = false;               // TLS only (--port 0 --tls-port N), no client certificates asked
};

class RedisServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/redis-server";

  explicit RedisServer(RedisOptions options = {}) : options_(std::move(options)) {
    if (options_.tls) {
      const auto pair = ca_.Issue({"localhost", "127.0.0.1"});
      cert_ = dir_.Write("redis.crt", pair.certificate);
      key_ = dir_.Write("redis.key", pair.private_key);
      ca_file_ = dir_.Write("ca.crt", ca_.CertificatePem());
    }
    // another process may take the free port before the server binds it: then try another
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (TryStart()) return;
    }
    throw std::runtime_error("redis-server did not start: " + Log());
  }
  ~RedisServer() { Kill(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The CA that signed the server's certificate, as PEM.
  std::string CaPem() const { return ca_.CertificatePem(); }
  // redis:// or rediss:// to 127.0.0.1 and the port, with `userinfo` ("alice:pw@") and `db` ("/2") as given.
  std::string Url(const std::string& userinfo = "", const std::string& db = "") const {
    return std::string(options_.tls ? "rediss://" : "redis://") + userinfo + "127.0.0.1:" + std::to_string(port_) + db;
  }

  void Pause() { Signal(SIGSTOP); }
  void Resume() { Signal(SIGCONT); }

  // Gone at once, as a crash: every connection ends and the port refuses.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Again on the same port, empty.
  void Restart() {
    Kill();
    if (!TryStart()) throw std::runtime_error("redis-server did not restart: " + Log());
  }

 private:
  static std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::vector<std::string> Args() const {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args{
        kBinary, "--save",      "",          "--appendonly",         "no",          "--bind", "127.0.0.1",
        "--dir", dir_.Path(""), "--logfile", dir_.Path("redis.log"), "--daemonize", "no"};
    if (options_.tls) {
      args.insert(args.end(), {"--port", "0", "--tls-port", port, "--tls-cert-file", cert_, "--tls-key-file", key_,
                               "--tls-ca-cert-file", ca_file_, "--tls-auth-clients", "no"});
    } else {
      args.insert(args.end(), {"--port", port});
    }
    if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
    if (!options_.user.empty()) {
      args.push_back("--user");
      args.insert(args.end(), options_.user.begin(), options_.user.end());
    }
    return args;
  }

  bool TryStart() {
    const std::vector<std::string> args = Args();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // the server dies with the test, even one that crashed, and keeps none of its descriptors
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execv(kBinary, argv.data());
      ::_exit(127);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // it ended: most likely the port was taken
        return false;
      }
      if (AnswersPing()) return true;
      // a process starting has no event to wait for: look again shortly
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return false;
  }

  // One PING on a connection of its own, each step bounded by a second.
  bool AnswersPing() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) got = options_.tls ? PingTls(fd) : PingPlain(fd);
    ::close(fd);
    // with a password set, "-NOAUTH" is an answer too
    return got.rfind("+PONG", 0) == 0 || got.rfind("-NOAUTH", 0) == 0;
  }

  static std::string PingPlain(int fd) {
    if (::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) != 6) return {};
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  std::string PingTls(int fd) const {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1 || SSL_write(ssl.get(), "PING\r\n", 6) != 6) return {};
    char buf[64];
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  std::string Log() const {
    std::ifstream in(dir_.Path("redis.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  RedisOptions options_;
  TempDir dir_;
  TestCa ca_{"redis test CA"};
  std::string cert_, key_, ca_file_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarn::test
