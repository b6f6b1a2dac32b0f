// The service binary end to end: banner, routes, the port-in-use exit, and a
// whole relay through a fake backend to a fake VNC server.
#include "support/fake_backend.hpp"
#include "support/raw_socket.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tarn::test {
namespace {

std::string Conf(std::uint16_t port, std::string_view server, std::string_view key, std::string_view port_text = "") {
  return fmt::format("[websocket]\nport = {}\nserver = {}\nkey = {}\n",
                     port_text.empty() ? std::to_string(port) : std::string(port_text), server, key);
}

std::vector<std::string> Lines(ServiceProcess& p, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(p.StdoutLine().value_or("<none>"));
  return out;
}

const std::string kRule(28, '-');

TEST(ServiceBinary, BannerShowsTheSettingsWithSecretsMasked) {
  const auto port = FreePort();
  ServiceProcess p(TARN_BINARY,
                   Conf(port, "http://admin:s3cret@127.0.0.1:9/base", "twelve-bytes", fmt::format("0x{:X}", port)));
  EXPECT_EQ(Lines(p, 6), (std::vector<std::string>{
                             kRule, "   * Tarnbox WS VNC Start *", "* Server : http://admin:***@127.0.0.1:9/base",
                             "*  KEY   : ************", fmt::format("*  Port  : {}", port), kRule}));
  EXPECT_FALSE(p.WaitExit(200ms)) << "the service keeps serving";
}

TEST(ServiceBinary, FailedLoadStillStartsOnASystemChosenPort) {
  ServiceProcess p(TARN_BINARY, std::nullopt);
  EXPECT_EQ(Lines(p, 7),
            (std::vector<std::string>{"open conf.ini: no such file or directory", kRule, "   * Tarnbox WS VNC Start *",
                                      "* Server : ", "*  KEY   : ", "*  Port  : 0", kRule}));
  EXPECT_FALSE(p.WaitExit(200ms));
}

TEST(ServiceBinary, PortInUseSaysWhyAndExitsWithStatus1) {
  Listener taken;
  ServiceProcess p(TARN_BINARY, Conf(taken.port(), "http://127.0.0.1:9", "k"));
  EXPECT_EQ(Lines(p, 6).back(), kRule);
  EXPECT_EQ(p.StderrLine(), fmt::format("listen tcp :{}: bind: address already in use", taken.port()));
  EXPECT_EQ(p.WaitExit(), 1);
}

TEST(ServiceBinary, RelaysAnAdmittedViewerAndRoutesEverythingElse) {
  Listener vnc;
  FakeBackend backend([&](const RecordedRequest& r) {
    const bool good = r.body.find("token=good") != std::string::npos;
    return HttpReply(200, good ? R"({"status":"success","msg":")" + vnc.address() + R"("})"
                               : R"({"status":"fail","msg":"bad token"})");
  });
  const auto port = FreePort();
  ServiceProcess p(TARN_BINARY, Conf(port, backend.Url(), "shared-key"));
  Lines(p, 6);
  // the listener is up once the banner is out; give it a moment to bind
  std::optional<RawSocket> viewer;
  for (int i = 0; i < 100 && !viewer; ++i) {
    try {
      viewer = RawSocket::Connect(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(viewer);
  viewer->Send(UpgradeRequest("/websockify?name=alice&time=1&token=good"));
  auto answer = ReadHttpAnswer(*viewer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  EXPECT_EQ(p.StdoutLine(), "[alice] Success Message " + vnc.address());
  auto vnc_side = vnc.Accept();
  ASSERT_TRUE(vnc_side);
  vnc_side->Send("RFB 003.008\n");
  auto f = ReadDataFrame(*viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "RFB 003.008\n");
  viewer->Send(MakeFrame(2, "RFB 003.008\n"));
  EXPECT_EQ(vnc_side->Read(12), "RFB 003.008\n");
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_NE(backend.Requests()[0].body.find("key=shared-key"), std::string::npos);

  auto refused = RawSocket::Connect(port);
  refused.Send(UpgradeRequest("/websockify?name=bob&token=nope"));
  auto r = ReadHttpAnswer(refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(p.StdoutLine(), "[bob] Error Message bad token");

  const struct {
    std::string request;
    int status;
  } routes[] = {
      {"GET /other HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"GET /websockify/ HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"GET //websockify?token=x HTTP/1.1\r\nHost: h\r\n\r\n", 301},
      // no token: no backend call, no line, refused
      {UpgradeRequest("/websockify?name=carol"), 200},
  };
  for (const auto& route : routes) {
    auto s = RawSocket::Connect(port);
    s.Send(route.request);
    auto a = ReadHttpAnswer(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, route.status) << route.request;
  }
  EXPECT_EQ(backend.Requests().size(), 2u);
  EXPECT_FALSE(p.StdoutLine(200ms)) << "no line for a request without a token";
}

}  // namespace
}  // namespace tarn::test
