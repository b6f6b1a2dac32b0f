// The gateway's own login driven over real loopback connections: against a
// scripted VNC server and TigerVNC's Xvnc on the server side, and over a
// WebSocket against a scripted viewer on the other.
#include "relay/vnc_login.hpp"

#include "relay/handshake_script.hpp"
#include "support/raw_socket.hpp"
#include "support/xvnc_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

namespace asio = boost::asio;
using relay::Secret;
using tcp = asio::ip::tcp;

const std::string kV38 = "RFB 003.008\n";
const Bytes kChallenge = B({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
constexpr std::string_view kPassword = "Zq9!xK7w";
// DES of kChallenge under kPassword's bit-reversed key, from Python's cryptography
const Bytes kAnswer = Hex("b6a7d9f4dbf472f4e4b16937089d04aa");

// A dialled plain connection to a loopback port, as the relay holds its VNC server.
net::Transport Dial(asio::io_context& ioc, std::uint16_t port) {
  tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.non_blocking(true);
  return net::Transport(std::move(s));
}

// Runs `body` on `ioc` for at most `limit`; false when it did not finish.
bool RunFor(asio::io_context& ioc, std::function<asio::awaitable<void>()> body,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool finished = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
        // the watchdogs' timers would keep the loop busy until their deadlines
        ioc.stop();
      },
      asio::detached);
  ioc.run_for(limit);
  return finished;
}

// A VNC server that plays `script` on the one connection it accepts, in a thread of its own.
class ScriptedVnc {
 public:
  explicit ScriptedVnc(std::function<void(RawSocket&)> script)
      : thread_([this, script = std::move(script)] {
          if (auto s = listener_.Accept()) script(*s);
        }) {}
  ~ScriptedVnc() { thread_.join(); }
  ScriptedVnc(const ScriptedVnc&) = delete;
  ScriptedVnc& operator=(const ScriptedVnc&) = delete;
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::thread thread_;
};

TEST(LogInToVncServer, OverLoopbackEachEndAndItsText) {
  struct Seen {
    std::string answer;  // what the gateway sent, as the server read it
  };
  const struct {
    const char* name;
    std::function<void(RawSocket&, Seen&)> server;
    std::string err;
    Bytes leftover;
  } cases[] = {
      {"logged in, the bytes after the result kept",
       [](RawSocket& s, Seen& seen) {
         s.Send(kV38 + "\x01\x02");
         seen.answer = s.Read(13).value_or("");
         s.Send(AsText(kChallenge));
         seen.answer += s.Read(16).value_or("");
         // the result and what follows in one write, so they arrive in one read
         s.Send(AsText(Cat({U32(0), Text("after")})));
         s.WaitClosed();
       },
       "", Text("after")},
      {"refused with the server's reason",
       [](RawSocket& s, Seen& seen) {
         s.Send(kV38 + "\x01\x02" + AsText(kChallenge));
         seen.answer = s.Read(29).value_or("");
         s.Send(AsText(Cat({U32(1), Reason("Authentication failure")})));
         s.WaitClosed();
       },
       "vnc login: password refused: Authentication failure",
       {}},
      {"hung up before its verdict",
       [](RawSocket& s, Seen& seen) {
         s.Send(kV38 + "\x01\x02" + AsText(kChallenge));
         seen.answer = s.Read(29).value_or("");
       },
       "vnc login: security result: EOF",
       {}},
      {"silent until the time-out",
       [](RawSocket& s, Seen&) { s.WaitClosed(); },
       "vnc login: version: read: i/o timeout",
       {}},
      {"stalled inside the challenge",
       [](RawSocket& s, Seen&) {
         s.Send(kV38 + "\x01\x02" + AsText(Bytes(kChallenge.begin(), kChallenge.begin() + 9)));
         s.WaitClosed();
       },
       "vnc login: challenge: read: i/o timeout",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    asio::io_context ioc;
    relay::VncLoginResult got;
    const auto start = std::chrono::steady_clock::now();
    {
      ScriptedVnc vnc([&](RawSocket& s) { c.server(s, seen); });
      net::Transport server = Dial(ioc, vnc.port());
      ASSERT_TRUE(RunFor(ioc, [&]() -> asio::awaitable<void> {
        got = co_await relay::LogInToVncServer(server, Secret(kPassword), std::chrono::milliseconds(200));
      }));
      server.Close();
    }
    EXPECT_EQ(got.err.text(), c.err);
    EXPECT_EQ(got.leftover, c.leftover);
    EXPECT_EQ(got.err.text().find(kPassword), std::string::npos);
    if (!seen.answer.empty()) {
      EXPECT_EQ(seen.answer, AsText(Cat({Text(kV38), B({2}), kAnswer})));
    }
    // a time-out ends the login at its limit, not later
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// The password file TigerVNC's `vncpasswd -f` writes for "s3cret!x".
const std::string kXvncPasswordFile = AsText(Hex("8ca5e4296b4148b4"));

TEST(LogInToVncServer, LogsInToXvncAndReadsItsServerInit) {
  if (!XvncServer::Installed()) GTEST_SKIP() << XvncServer::kBinary << " is not installed";
  XvncServer xvnc(kXvncPasswordFile);
  asio::io_context ioc;
  net::Transport server = Dial(ioc, xvnc.port());
  relay::VncLoginResult got;
  Bytes init(24);
  std::string name;
  boost::system::error_code ec;
  ASSERT_TRUE(RunFor(ioc, [&]() -> asio::awaitable<void> {
    got = co_await relay::LogInToVncServer(server, Secret("s3cret!x"), std::chrono::seconds(5));
    if (got.err) co_return;
    // logged in: the server now answers ClientInit (shared) with its ServerInit
    const std::uint8_t shared = 1;
    std::tie(ec, std::ignore) =
        co_await asio::async_write(server, asio::buffer(&shared, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::tie(ec, std::ignore) =
        co_await asio::async_read(server, asio::buffer(init), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    name.resize(relay::rfb::Be32(&init[20]));
    std::tie(ec, std::ignore) =
        co_await asio::async_read(server, asio::buffer(name), asio::as_tuple(asio::use_awaitable));
  }));
  ASSERT_FALSE(got.err) << got.err.text() << "\n" << xvnc.Log();
  EXPECT_EQ(got.handshake, relay::rfb::Handshake::k38);
  EXPECT_EQ(got.security_type, relay::rfb::kSecurityVncAuth);
  EXPECT_TRUE(got.leftover.empty());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ((init[0] << 8) | init[1], XvncServer::kWidth);
  EXPECT_EQ((init[2] << 8) | init[3], XvncServer::kHeight);
  EXPECT_NE(name.find("tarn-test"), std::string::npos) << name;
}

TEST(LogInToVncServer, XvncRefusesAWrongPasswordWhichNoTextCarries) {
  if (!XvncServer::Installed()) GTEST_SKIP() << XvncServer::kBinary << " is not installed";
  XvncServer xvnc(kXvncPasswordFile);
  // one wrong byte at each end of the 8 that count, and one right 8 with a wrong tail that VNC never reads
  const struct {
    std::string password;
    bool ok;
  } cases[] = {{"S3cret!x", false}, {"s3cret!y", false}, {"s3cret!x-and-more", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    asio::io_context ioc;
    net::Transport server = Dial(ioc, xvnc.port());
    relay::VncLoginResult got;
    ASSERT_TRUE(RunFor(ioc, [&]() -> asio::awaitable<void> {
      got = co_await relay::LogInToVncServer(server, Secret(c.password), std::chrono::seconds(5));
    }));
    server.Close();
    if (c.ok) {
      EXPECT_FALSE(got.err) << got.err.text();
      continue;
    }
    EXPECT_EQ(got.err.text().rfind("vnc login: password refused", 0), 0u) << got.err.text();
    EXPECT_EQ(got.err.text().find(c.password.substr(0, 6)), std::string::npos) << got.err.text();
  }
}

// A viewer's WebSocket as the relay holds it after the upgrade, and the viewer's raw end.
struct ViewerPair {
  RawSocket viewer;
  std::shared_ptr<net::WebSocketConn> conn;

  ViewerPair(asio::io_context& ioc, std::chrono::milliseconds timeout) {
    tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    viewer = RawSocket::Connect(acceptor.local_endpoint().port());
    tcp::socket s = acceptor.accept();
    s.non_blocking(true);
    conn = std::make_shared<net::WebSocketConn>(net::Transport(std::move(s)), 4096, 65535, timeout);
  }
};

// The binary payloads the viewer reads until `n` came or none came for half a second.
std::vector<std::string> ReadMessages(RawSocket& s, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    const auto f = ReadFrame(s, Ms(500));
    if (!f) break;
    EXPECT_EQ(f->opcode, 2);
    out.push_back(f->payload);
  }
  return out;
}

TEST(OfferViewerNone, OverAWebSocketEachEndAndItsText) {
  const auto m = [](std::string_view payload) { return MakeFrame(2, payload); };
  const struct {
    const char* name;
    std::string viewer;  // sent before the gateway speaks, as a viewer that does not wait would
    bool close = false;  // the viewer hangs up after it
    std::vector<std::string> told;
    std::string err;
    Bytes leftover;
  } cases[] = {
      {"3.8 with ClientInit and more in the same read",
       m(kV38) + m("\x01") + m(std::string("\x01\x02\x00", 3)) + m("more"),
       false,
       {kV38, "\x01\x01", std::string(4, '\0')},
       "",
       Cat({B({1, 2, 0}), Text("more")})},
      {"3.3 in one message with its ClientInit",
       m("RFB 003.003\n\x01"),
       false,
       {kV38, std::string("\x00\x00\x00\x01", 4)},
       "",
       B({1})},
      {"picks VNC Authentication",
       m(kV38) + m("\x02"),
       false,
       {kV38, "\x01\x01", AsText(Cat({U32(1), Reason("the gateway offers only security type None")}))},
       "viewer handshake: security type: the viewer chose 2, not None",
       {}},
      {"not RFB",
       m("GET / HTTP/1.1\r\n"),
       false,
       {kV38},
       R"(viewer handshake: version: "GET / HTTP/1" is not an RFB version)",
       {}},
      {"hangs up", "", true, {kV38}, "viewer handshake: version: EOF", {}},
      {"silent", "", false, {kV38}, "viewer handshake: version: read: i/o timeout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    ViewerPair pair(ioc, std::chrono::milliseconds(200));
    pair.viewer.Send(c.viewer);
    if (c.close) pair.viewer.ShutdownWrite();
    relay::ViewerNoneResult got;
    ASSERT_TRUE(RunFor(ioc, [&]() -> asio::awaitable<void> {
      got = co_await relay::OfferViewerNone(pair.conn, std::chrono::seconds(2));
    }));
    EXPECT_EQ(got.err.text(), c.err);
    EXPECT_EQ(got.leftover, c.leftover);
    EXPECT_EQ(ReadMessages(pair.viewer, c.told.size()), c.told);
  }
}

// A viewer that waits for each answer, as noVNC does: its ClientInit comes
// after the handshake and is the relay's first byte to read.
TEST(OfferViewerNone, StepByStepTheClientInitIsLeftForTheRelay) {
  asio::io_context ioc;
  ViewerPair pair(ioc, std::chrono::seconds(2));
  std::vector<std::string> told;
  std::thread viewer([&] {
    told = ReadMessages(pair.viewer, 1);
    pair.viewer.Send(MakeFrame(2, kV38));
    const auto offer = ReadMessages(pair.viewer, 1);
    told.insert(told.end(), offer.begin(), offer.end());
    pair.viewer.Send(MakeFrame(2, "\x01"));
    const auto result = ReadMessages(pair.viewer, 1);
    told.insert(told.end(), result.begin(), result.end());
    pair.viewer.Send(MakeFrame(2, "\x01"));
  });
  relay::ViewerNoneResult got;
  std::vector<std::string> next;
  ASSERT_TRUE(RunFor(ioc, [&]() -> asio::awaitable<void> {
    got = co_await relay::OfferViewerNone(pair.conn, std::chrono::seconds(2));
    std::vector<net::WebSocketConn::Message> msgs;
    if (net::Error err = co_await pair.conn->Receive(msgs)) co_return;
    for (const auto& msg : msgs) next.emplace_back(msg.payload.begin(), msg.payload.end());
  }));
  viewer.join();
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_TRUE(got.leftover.empty());
  EXPECT_EQ(told, (std::vector<std::string>{kV38, "\x01\x01", std::string(4, '\0')}));
  EXPECT_EQ(next, std::vector<std::string>{"\x01"});
}

// Each read waits at most the connection's own limit, but a viewer that
// trickles within it is cut off once the handshake's time is up.
TEST(OfferViewerNone, ATricklingViewerIsCutOffAtTheHandshakesLimit) {
  asio::io_context ioc;
  ViewerPair pair(ioc, std::chrono::seconds(2));
  std::thread viewer([&] {
    for (char ch : kV38) {
      if (!pair.viewer.Send(MakeFrame(2, std::string(1, ch)))) break;
      std::this_thread::sleep_for(Ms(50));
    }
  });
  relay::ViewerNoneResult got;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunFor(ioc, [&]() -> asio::awaitable<void> {
    got = co_await relay::OfferViewerNone(pair.conn, std::chrono::milliseconds(200));
  }));
  const auto took = std::chrono::steady_clock::now() - start;
  viewer.join();
  EXPECT_EQ(got.err.text(), "viewer handshake: version: read: i/o timeout");
  EXPECT_LT(took, Ms(450));
}

}  // namespace
}  // namespace tarn::test
