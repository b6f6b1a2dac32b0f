// The keepalive sweep: pings on its period keep quiet viewers, one stuck
// viewer costs no one else, and closing the handler ends every relay.
#include "support/relay_fixture.hpp"

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

// sweep period 400 ms: a ping comes 100 ms before the read deadline, enough
// for a loaded machine (at 200 ms the 40 ms margin was missed under load)
constexpr auto kTimeout = 500ms;

TEST(Sweep, QuietViewerIsPingedAndKeepsItsRelay) {
  Relay r(kTimeout);
  // two seconds of silence are four time limits; only the pings keep it alive
  const auto until = std::chrono::steady_clock::now() + 2000ms;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto f = ReadFrame(r.viewer, 800ms);
    ASSERT_TRUE(f) << "a ping every 400 ms";
    EXPECT_EQ(f->opcode, 9);
    EXPECT_EQ(f->payload, "ping");
    ++pings;
  }
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 6);
  EXPECT_EQ(r.server.handler().Connections(), 1);
  r.vnc.Send("still here");
  auto f = ReadDataFrame(r.viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still here");
}

TEST(Sweep, ViewerThatReadsNothingDoesNotCostOthersTheirRelays) {
  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  RelayServer server(TestConfig(resolver.Func(), kTimeout));
  auto [stuck_viewer, stuck_vnc] = Admit(server, vnc_listener);
  auto [quiet_viewer, quiet_vnc] = Admit(server, vnc_listener);
  // the stuck viewer never reads: its socket buffers fill and writes to it stall
  std::thread flood([&, fd = stuck_vnc.fd()] {
    const std::string chunk(65536, 'f');
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) > 0 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        break;
    }
  });
  const auto until = std::chrono::steady_clock::now() + 2000ms;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto f = ReadFrame(quiet_viewer, 800ms);
    ASSERT_TRUE(f) << "the quiet viewer keeps getting its pings";
    pings += f->opcode == 9;
  }
  flood.join();
  EXPECT_GE(pings, 4);
  // the stuck one is cut once its write limit passes; the quiet one stays
  EXPECT_TRUE(RelayServer::Eventually([&] { return server.handler().Connections() == 1; }));
  EXPECT_TRUE(stuck_vnc.WaitClosed());
  quiet_vnc.Send("ok");
  auto f = ReadDataFrame(quiet_viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "ok");
}

TEST(Sweep, CloseEndsEveryRegisteredRelayAndLaterRelaysAreNeverPinged) {
  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  RelayServer server(TestConfig(resolver.Func(), kTimeout));
  std::vector<std::pair<RawSocket, RawSocket>> relays;
  for (int i = 0; i < 3; ++i) relays.push_back(Admit(server, vnc_listener));
  ASSERT_TRUE(RelayServer::Eventually([&] { return server.handler().RegisteredPeers() == 3; }));

  server.handler().Close();
  server.handler().Close();  // a second call does nothing
  for (auto& [viewer, vnc] : relays) {
    std::string rest;
    EXPECT_TRUE(viewer.ReadToClose(rest));
    // pings may come first; the last frame is the normal close
    ASSERT_GE(rest.size(), 9u);
    EXPECT_EQ(rest.substr(rest.size() - 9), std::string("\x88\x07\x03\xE8"
                                                        "close",
                                                        9));
    EXPECT_TRUE(vnc.WaitClosed());
  }
  EXPECT_TRUE(RelayServer::Eventually(
      [&] { return server.handler().RegisteredPeers() == 0 && server.handler().Connections() == 0; }));
  EXPECT_EQ(server.log().Count("close VNC:"), 3);

  // admitted after the sweep ended: relayed, never pinged, cut after one silent time limit
  auto [viewer, vnc] = Admit(server, vnc_listener);
  vnc.Send("hi");
  auto f = ReadFrame(viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "hi");
  std::string rest;
  EXPECT_TRUE(viewer.ReadToClose(rest, 2500ms));
  EXPECT_EQ(rest, "") << "no ping and no close frame: the read deadline just ends it";
  EXPECT_TRUE(RelayServer::Eventually([&] { return server.handler().Connections() == 0; }));
}

}  // namespace
}  // namespace tarn::test
