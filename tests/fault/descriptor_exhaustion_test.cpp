// The service binary run out of file descriptors by a low limit: accepting
// fails with the retry lines on standard error, pausing longer each time,
// and once descriptors free up it serves again and keeps none of them.
#include "fault/fault_support.hpp"
#include "support/fake_backend.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

namespace tarn::test {
namespace {

constexpr rlim_t kOpenFiles = 64;

std::optional<RawSocket> ConnectWithin(std::uint16_t port, Ms wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    try {
      return RawSocket::Connect(port);
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
}

// A viewer through the binary: admitted, one message each way, closed; true when all of it worked.
::testing::AssertionResult RelayOnce(ServiceProcess& p, std::uint16_t port, Listener& vnc_listener, Ms wait) {
  auto viewer = ConnectWithin(port, wait);
  if (!viewer) return ::testing::AssertionFailure() << "cannot connect";
  viewer->Send(UpgradeRequest("/websockify?name=v&time=1&token=t"));
  auto answer = ReadHttpAnswer(*viewer, wait);
  if (!answer || answer->status != 101) return ::testing::AssertionFailure() << "not admitted";
  auto line = p.StdoutLine();
  if (line != "[v] Success Message " + vnc_listener.address())
    return ::testing::AssertionFailure() << "stdout: " << line.value_or("<none>");
  auto vnc = vnc_listener.Accept();
  if (!vnc) return ::testing::AssertionFailure() << "not dialled";
  if (auto r = RoundTrip(*viewer, *vnc, "through the binary"); !r) return r;
  viewer->Send(MakeFrame(8, ClosePayload(1000, "")));
  // both ends see the relay let go, so its descriptors are closed by now
  if (!vnc->WaitClosed() || !viewer->WaitClosed()) return ::testing::AssertionFailure() << "relay not closed";
  return ::testing::AssertionSuccess();
}

TEST(DescriptorExhaustion, AcceptRetriesWithDoublingPausesThenRecovers) {
  Listener vnc_listener;
  FakeBackend backend([&](const RecordedRequest&) {
    return HttpReply(200, R"({"status":"success","msg":")" + vnc_listener.address() + R"("})");
  });
  const auto port = FreePort();
  ServiceProcess p(TARN_BINARY, fmt::format("[websocket]\nport = {}\nserver = {}\nkey = k\n", port, backend.Url()),
                   ServiceLimits{kOpenFiles});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.StdoutLine()) << "no banner";
  // the first relay also starts the backend client, whose descriptors stay
  ASSERT_TRUE(RelayOnce(p, port, vnc_listener, 3s));
  const int fds_at_start = OpenDescriptors(p.pid());
  ASSERT_GT(fds_at_start, 0);
  ASSERT_LT(fds_at_start, static_cast<int>(kOpenFiles) - 8);

  // idle connections, each holding a descriptor in the service, until it has none left
  std::vector<RawSocket> hogs;
  for (rlim_t i = 0; i < kOpenFiles + 4; ++i) hogs.push_back(RawSocket::Connect(port));

  const std::regex accept_error(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp \[::\]:(\d+): accept4: )"
      R"(too many open files; retrying in (\w+))");
  const std::vector<std::string> pauses{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  for (const std::string& pause : pauses) {
    auto line = p.StampedStderrLine(3s);
    ASSERT_TRUE(line) << "no accept error line for the " << pause << " pause";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, accept_error)) << *line;
    EXPECT_EQ(m[1], std::to_string(port));
    EXPECT_EQ(m[2], pause) << *line;
  }
  EXPECT_FALSE(p.WaitExit(10ms)) << "the service exited";

  // descriptors free up: the service takes the waiting connections and serves again
  hogs.clear();
  EXPECT_TRUE(RelayOnce(p, port, vnc_listener, 5s));
  // no more than at start: a backend call's socket may still have been closing when the start was counted
  EXPECT_TRUE(RelayServer::Eventually([&] { return OpenDescriptors(p.pid()) <= fds_at_start; }))
      << "descriptors: " << OpenDescriptors(p.pid()) << ", at start " << fds_at_start;
  EXPECT_FALSE(p.WaitExit(10ms)) << "the service exited";
  // whatever came in the meantime is the same line, the pause held at its cap
  while (auto line = p.StampedStderrLine(100ms)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(*line, m, accept_error) && m[2] == "1s") << *line;
  }
}

}  // namespace
}  // namespace tarn::test
