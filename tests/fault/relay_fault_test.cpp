// Relays hit by faults on loopback: a VNC server or a viewer that goes away
// mid-stream, a viewer that stops reading, and a flood of half request heads.
// Each ends with the relay at rest and a new viewer served.
#include "fault/fault_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <thread>

namespace tarn::test {
namespace {

constexpr auto kLimit = 200ms;

class RelayFault : public ::testing::Test {
 protected:
  void TearDown() override {
    ExpectAtRest(server, fds_at_start);
    ExpectServes(server, vnc_listener);
    ExpectAtRest(server, fds_at_start);
  }

  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  RelayServer server{TestConfig(resolver.Func(), kLimit)};
  // taken once the process is still: a descriptor a starting thread holds for a moment is no baseline
  const int fds_at_start = SettledDescriptors();
};

TEST_F(RelayFault, VncServerResetMidStreamEndsTheRelayOnce) {
  auto [viewer, vnc] = Admit(server, vnc_listener);
  const Flow flow = Churn(viewer, vnc, 150ms);
  ASSERT_GT(flow.up_seen, 0u);
  ASSERT_GT(flow.down_seen, 0u);
  vnc.Reset();

  EXPECT_TRUE(viewer.WaitClosed()) << "the viewer was left open";
  const std::string line = server.log().WaitFor("close VNC:");
  EXPECT_NE(line.find("from=" + vnc_listener.address() + ","), std::string::npos) << line;
  EXPECT_TRUE(server.Eventually([&] { return server.handler().Connections() == 0; }));
  EXPECT_EQ(server.log().Count("close VNC:"), 1);
}

enum class Vanish { Reset, Close, HalfClose };

class ViewerVanishes : public RelayFault, public ::testing::WithParamInterface<Vanish> {};

TEST_P(ViewerVanishes, MidStreamWithoutACloseFrame) {
  auto [viewer, vnc] = Admit(server, vnc_listener);
  const std::string viewer_addr = [&] {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(viewer.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }();
  const Flow flow = Churn(viewer, vnc, 150ms);
  ASSERT_GT(flow.up_seen, 0u);
  ASSERT_GT(flow.down_seen, 0u);
  switch (GetParam()) {
    case Vanish::Reset:
      viewer.Reset();
      break;
    case Vanish::Close:
      viewer.Close();
      break;
    // FIN only: the viewer still reads, the relay must end on the viewer's EOF
    case Vanish::HalfClose:
      viewer.ShutdownWrite();
      break;
  }

  EXPECT_TRUE(vnc.WaitClosed()) << "the VNC server was left open";
  const std::string line = server.log().WaitFor("close VNC:");
  EXPECT_NE(line.find("from=" + viewer_addr + ","), std::string::npos) << line;
  if (GetParam() == Vanish::HalfClose) {
    EXPECT_TRUE(viewer.WaitClosed());
  }
  viewer.Close();
  EXPECT_TRUE(server.Eventually([&] { return server.handler().Connections() == 0; }));
  EXPECT_EQ(server.log().Count("close VNC:"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ViewerVanishes, ::testing::Values(Vanish::Reset, Vanish::Close, Vanish::HalfClose),
                         [](const auto& info) {
                           switch (info.param) {
                             case Vanish::Reset:
                               return std::string("Reset");
                             case Vanish::Close:
                               return std::string("Close");
                             case Vanish::HalfClose:
                               return std::string("HalfClose");
                           }
                           return std::string();
                         });

TEST_F(RelayFault, ViewerThatStopsReadingLosesItsRelayWithinTheLimitAlone) {
  auto [stalled, stalled_vnc] = Admit(server, vnc_listener);
  auto [healthy, healthy_vnc] = Admit(server, vnc_listener);
  ASSERT_TRUE(server.Eventually([&] { return server.handler().Connections() == 2; }));

  // the stalled viewer never reads; its VNC server writes until the relay lets go of it
  const std::string chunk(16384, 'd');
  auto last_progress = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> ended;
  const auto give_up = last_progress + 5s;
  int round = 0;
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::send(stalled_vnc.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        last_progress = std::chrono::steady_clock::now();
      } else if (n < 0 && errno != EAGAIN) {
        ended = std::chrono::steady_clock::now();
        break;
      } else {
        break;
      }
    }
    char c;
    if (!ended && ::recv(stalled_vnc.fd(), &c, 1, MSG_DONTWAIT) == 0) ended = std::chrono::steady_clock::now();
    // meanwhile the other relay carries traffic both ways, byte for byte
    ASSERT_TRUE(RoundTrip(healthy, healthy_vnc, "healthy " + std::to_string(round++)));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ended) << "the stalled viewer's relay never ended";
  EXPECT_LT(*ended - last_progress, 4 * kLimit) << "the relay outlived its time limit";
  EXPECT_NE(server.log().WaitFor("err=write: i/o timeout"), "");

  // the other relay outlives it and still works
  EXPECT_TRUE(server.Eventually([&] { return server.handler().Connections() == 1; }));
  EXPECT_EQ(server.handler().RegisteredPeers(), 1u);
  EXPECT_TRUE(RoundTrip(healthy, healthy_vnc, "still here"));
  healthy.Send(MakeFrame(8, ClosePayload(1000, "")));
  EXPECT_TRUE(healthy_vnc.WaitClosed());
  EXPECT_TRUE(healthy.WaitClosed());
}

TEST_F(RelayFault, HalfRequestHeadsDoNotStarveRealViewers) {
  constexpr int kHalfHeads = 2000;
  // each half head holds a descriptor here and one in the server
  if (!RaiseOwnDescriptorLimit(2 * kHalfHeads + 512)) GTEST_SKIP() << "the hard descriptor limit is too low";
  const std::string half = UpgradeRequest("/websockify?name=a&token=t").substr(0, 60);

  // one relay that lives through the whole flood
  auto [viewer, vnc] = Admit(server, vnc_listener);
  std::vector<RawSocket> stuck;
  stuck.reserve(kHalfHeads);
  for (int i = 0; i < kHalfHeads; ++i) {
    stuck.push_back(RawSocket::Connect(server.port()));
    ASSERT_TRUE(stuck.back().Send(half));
    if (i % 250 == 249) {
      ASSERT_TRUE(RoundTrip(viewer, vnc, "through the flood " + std::to_string(i)));
      auto [v2, vnc2] = Admit(server, vnc_listener);
      ASSERT_TRUE(RoundTrip(v2, vnc2, "admitted during the flood " + std::to_string(i)));
    }
  }
  // the server holds every half head: a descriptor on each side
  EXPECT_TRUE(server.Eventually([&] { return OpenDescriptors() >= fds_at_start + 2 * kHalfHeads; }))
      << OpenDescriptors();
  for (int i = 0; i < 5; ++i) {
    auto [v2, vnc2] = Admit(server, vnc_listener);
    ASSERT_TRUE(RoundTrip(v2, vnc2, "admitted beside 2000 half heads"));
  }
  ASSERT_TRUE(RoundTrip(viewer, vnc, "after the flood"));

  // the half heads go, some with a reset and some with a FIN
  for (std::size_t i = 0; i < stuck.size(); ++i) i % 2 ? stuck[i].Reset() : stuck[i].Close();
  viewer.Send(MakeFrame(8, ClosePayload(1000, "")));
  EXPECT_TRUE(vnc.WaitClosed());
  EXPECT_TRUE(viewer.WaitClosed());
}

}  // namespace
}  // namespace tarn::test
