// What every fault test ends with: the service at rest (no relay counted or
// registered, no descriptor kept) and still admitting and relaying; and a
// driver that keeps bytes flowing both ways through a relay until the fault.
#pragma once

#include "support/raw_socket.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>

namespace tarn::test {

// Open descriptors of a process (0: this one), as /proc lists them.
inline int OpenDescriptors(pid_t pid = 0) {
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// This process's descriptors once sockets still closing after earlier work are gone.
inline int SettledDescriptors() {
  int last = OpenDescriptors(), same = 0;
  for (int i = 0; i < 200 && same < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = OpenDescriptors();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Raises this process's soft descriptor limit to at least `want`; false when the hard limit forbids it.
inline bool RaiseOwnDescriptorLimit(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A message up (masked frame) and one down (raw bytes), each checked byte for byte.
inline ::testing::AssertionResult RoundTrip(RawSocket& viewer, RawSocket& vnc, const std::string& payload) {
  if (!viewer.Send(MakeFrame(2, payload))) return ::testing::AssertionFailure() << "viewer send failed";
  auto up = vnc.Read(payload.size());
  if (up != payload) return ::testing::AssertionFailure() << "up: got " << up.value_or("<nothing>");
  if (!vnc.Send(payload)) return ::testing::AssertionFailure() << "VNC send failed";
  std::string down;
  while (down.size() < payload.size()) {
    auto f = ReadDataFrame(viewer);
    if (!f || f->opcode != 2) return ::testing::AssertionFailure() << "down: no binary frame after " << down;
    down += f->payload;
  }
  if (down != payload) return ::testing::AssertionFailure() << "down: got " << down;
  return ::testing::AssertionSuccess();
}

// The relay's gauge and registry at zero and the descriptors of this process back to `fds`.
inline void ExpectAtRest(RelayServer& server, int fds) {
  EXPECT_TRUE(RelayServer::Eventually([&] { return server.handler().Connections() == 0; }))
      << "gauge: " << server.handler().Connections();
  EXPECT_TRUE(RelayServer::Eventually([&] { return server.handler().RegisteredPeers() == 0; }))
      << "registry: " << server.handler().RegisteredPeers();
  EXPECT_TRUE(RelayServer::Eventually([&] { return OpenDescriptors() == fds; }))
      << "descriptors: " << OpenDescriptors() << ", at start " << fds;
}

// A new viewer is admitted, relays both ways, and its close ends the relay.
inline void ExpectServes(RelayServer& server, Listener& vnc_listener) {
  RawSocket viewer, vnc;
  try {
    std::tie(viewer, vnc) = Admit(server, vnc_listener);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a new viewer was not admitted: " << e.what();
    return;
  }
  EXPECT_TRUE(RoundTrip(viewer, vnc, "after the fault"));
  viewer.Send(MakeFrame(8, ClosePayload(1000, "")));
  EXPECT_TRUE(vnc.WaitClosed()) << "the relay did not let go of the VNC server";
  EXPECT_TRUE(viewer.WaitClosed()) << "the relay did not close the viewer";
}

// Bytes each end has written and read while Churn ran.
struct Flow {
  std::size_t up_sent = 0, up_seen = 0;      // viewer -> VNC server (payload bytes sent, bytes read)
  std::size_t down_sent = 0, down_seen = 0;  // VNC server -> viewer (bytes sent, frame bytes read)
};

// For at least `d`, and until bytes have arrived at both ends (at most 10 s
// more: a loaded machine may relay nothing within `d`), writes frames from the
// viewer and bytes from the VNC server as fast as each socket takes them,
// never blocking, and drains whatever arrives; it returns with data still in
// flight both ways.
inline Flow Churn(RawSocket& viewer, RawSocket& vnc, Ms d) {
  Flow flow;
  const std::string chunk(1500, 'v');
  const std::string frame = MakeFrame(2, chunk);
  std::string_view up_left, down_left;
  char sink[65536];
  const auto until = std::chrono::steady_clock::now() + d;
  const auto give_up = until + std::chrono::seconds(10);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up || (now >= until && flow.up_seen > 0 && flow.down_seen > 0)) break;
    // a frame cut short by a full socket is finished before the next one starts
    if (up_left.empty()) {
      up_left = frame;
      flow.up_sent += chunk.size();
    }
    if (down_left.empty()) down_left = chunk;
    if (ssize_t n = ::send(viewer.fd(), up_left.data(), up_left.size(), MSG_DONTWAIT | MSG_NOSIGNAL); n > 0)
      up_left.remove_prefix(static_cast<std::size_t>(n));
    if (ssize_t n = ::send(vnc.fd(), down_left.data(), down_left.size(), MSG_DONTWAIT | MSG_NOSIGNAL); n > 0) {
      down_left.remove_prefix(static_cast<std::size_t>(n));
      flow.down_sent += static_cast<std::size_t>(n);
    }
    if (ssize_t n = ::recv(vnc.fd(), sink, sizeof sink, MSG_DONTWAIT); n > 0)
      flow.up_seen += static_cast<std::size_t>(n);
    if (ssize_t n = ::recv(viewer.fd(), sink, sizeof sink, MSG_DONTWAIT); n > 0)
      flow.down_seen += static_cast<std::size_t>(n);
  }
  return flow;
}

// A VNC server stand-in that sends back every byte it gets.
class EchoServer {
 public:
  EchoServer() : acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(ctx_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~EchoServer() {
    ctx_.stop();
    thread_.join();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  boost::asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(ctx_, Echo(std::move(sock)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> Echo(boost::asio::ip::tcp::socket sock) {
    char buf[16384];
    for (;;) {
      auto [ec, n] =
          co_await sock.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto [wec, wn] = co_await boost::asio::async_write(sock, boost::asio::buffer(buf, n),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) co_return;
    }
  }

  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace tarn::test
