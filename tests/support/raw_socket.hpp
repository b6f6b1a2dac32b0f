// Blocking loopback sockets for tests, every wait bounded: a raw client that
// can speak (and break) HTTP and WebSocket framing, and a fake VNC server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::test {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// One TCP connection with bounded reads.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  RawSocket& operator=(RawSocket&& o) noexcept {
    Close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
    return *this;
  }
  ~RawSocket() { Close(); }

  static RawSocket Connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return RawSocket(fd);
  }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes with a reset instead of an orderly FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // A small receive buffer makes the other side's writes stall early.
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // Sends what the kernel takes now without waiting; how many bytes, or -1 on failure.
  long TrySend(std::string_view data) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly n bytes, or nullopt when the peer closed or the time ran out.
  std::optional<std::string> Read(std::size_t n, Ms timeout = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      if (!Fill(until)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Up to and including `delim`.
  std::optional<std::string> ReadUntil(std::string_view delim, Ms timeout = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto pos = buf_.find(delim); pos != std::string::npos) {
        std::string out = buf_.substr(0, pos + delim.size());
        buf_.erase(0, pos + delim.size());
        return out;
      }
      if (!Fill(until)) return std::nullopt;
    }
  }

  // Everything until the peer closes (true) or the time runs out (false).
  bool ReadToClose(std::string& out, Ms timeout = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Fill(until)) {
    }
    out = std::move(buf_);
    buf_.clear();
    return closed_;
  }

  // Whether the peer closed within the time, ignoring data that arrives.
  bool WaitClosed(Ms timeout = 3000ms) {
    std::string ignored;
    return ReadToClose(ignored, timeout);
  }

  std::size_t Buffered() const { return buf_.size(); }

 private:
  // Reads once; false on close, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

// A TCP listener on 127.0.0.1 with a free port.
class Listener {
 public:
  explicit Listener(int backlog = 1024) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::optional<RawSocket> Accept(Ms timeout = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return std::nullopt;
    return RawSocket(c);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A frame as the server sent it.
struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

// Builds a client frame; masked unless told otherwise, with a fixed mask.
// A loopback port nobody listens on now (a listener opened and closed).
inline std::uint16_t FreePort() {
  Listener l;
  return l.port();
}

// A connection to a loopback port whose listener may still be starting: tried
// every 20 ms, about two seconds in all.
inline RawSocket ConnectSoon(std::uint16_t port) {
  for (int i = 0;; ++i) {
    try {
      return RawSocket::Connect(port);
    } catch (const std::exception&) {
      if (i == 100) throw;
      std::this_thread::sleep_for(Ms(20));
    }
  }
}

inline std::string MakeFrame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t mbit = masked ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(mbit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mbit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(mbit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
  }
  const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return f;
}

inline std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code));
  p.append(reason);
  return p;
}

inline std::optional<Frame> ReadFrame(RawSocket& s, Ms timeout = 3000ms) {
  auto h = s.Read(2, timeout);
  if (!h) return std::nullopt;
  Frame f;
  const auto b0 = static_cast<std::uint8_t>((*h)[0]);
  const auto b1 = static_cast<std::uint8_t>((*h)[1]);
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0F;
  f.masked = b1 & 0x80;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) {
    auto e = s.Read(2, timeout);
    if (!e) return std::nullopt;
    len = (static_cast<std::uint8_t>((*e)[0]) << 8) | static_cast<std::uint8_t>((*e)[1]);
  } else if (len == 127) {
    auto e = s.Read(8, timeout);
    if (!e) return std::nullopt;
    len = 0;
    for (char c : *e) len = (len << 8) | static_cast<std::uint8_t>(c);
  }
  if (f.masked && !s.Read(4, timeout)) return std::nullopt;
  auto p = s.Read(static_cast<std::size_t>(len), timeout);
  if (!p) return std::nullopt;
  f.payload = std::move(*p);
  return f;
}

// The next frame that is not a ping from the sweep.
inline std::optional<Frame> ReadDataFrame(RawSocket& s, Ms timeout = 3000ms) {
  for (;;) {
    auto f = ReadFrame(s, timeout);
    if (!f || f->opcode != 9) return f;
  }
}

inline std::string UpgradeRequest(std::string_view target, std::string_view extra = "") {
  std::string r = "GET ";
  r.append(target);
  r.append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  r.append(extra);
  r.append("\r\n");
  return r;
}

// A parsed HTTP response: status line, head and a Content-Length body.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  bool HasHeader(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

inline std::optional<HttpAnswer> ReadHttpAnswer(RawSocket& s, Ms timeout = 3000ms) {
  auto head = s.ReadUntil("\r\n\r\n", timeout);
  if (!head) return std::nullopt;
  HttpAnswer a;
  a.head = *head;
  a.status = std::stoi(a.head.substr(9, 3));
  std::size_t len = 0;
  // header names compared case-insensitively, as any client would
  std::string lower = a.head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos) len = std::stoul(lower.substr(p + 18));
  if (len > 0) {
    auto b = s.Read(len, timeout);
    if (!b) return std::nullopt;
    a.body = *b;
  }
  return a;
}

}  // namespace tarn::test
