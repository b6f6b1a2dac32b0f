// The gateway's own login on a live relay: with the backend's password it
// answers a real Xvnc's VNC Authentication itself and offers the viewer
// security type None, so the viewer reaches the desktop without the password;
// a refused password is, to the viewer, a server that cannot be reached; the
// session's rules apply from the viewer's init message on.
#include "support/relay_fixture.hpp"
#include "support/xvnc_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarn::test {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string out;
  for (int x : v) out.push_back(static_cast<char>(x));
  return out;
}

// The password file TigerVNC's `vncpasswd -f` writes for "s3cret!x".
const std::string kPasswordFile = Bytes({0x8c, 0xa5, 0xe4, 0x29, 0x6b, 0x41, 0x48, 0xb4});

struct LoginRelay {
  RelayServer server;
  RawSocket viewer;

  LoginRelay(std::uint16_t vnc_port, std::string password, relay::SessionRules rules = {})
      : server(Config(vnc_port, std::move(password), rules)) {
    viewer = RawSocket::Connect(server.port());
    viewer.Send(UpgradeRequest("/websockify?name=a&token=t"));
    auto answer = ReadHttpAnswer(viewer);
    if (!answer || answer->status != 101) throw std::runtime_error("no upgrade");
  }
  static relay::ProxyConfig Config(std::uint16_t port, std::string password, relay::SessionRules rules) {
    auto cfg = TestConfig(
        [port, password](const net::HttpRequest&) -> boost::asio::awaitable<relay::BackendAnswer> {
          relay::BackendAnswer a;
          a.addr = "127.0.0.1:" + std::to_string(port);
          a.vnc_password = relay::Secret(password);
          co_return a;
        },
        3000ms);
    cfg.Rules = rules;
    return cfg;
  }
  // The viewer's binary payloads until `n` bytes came.
  std::optional<std::string> Read(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      auto f = ReadDataFrame(viewer, 5000ms);
      if (!f || f->opcode != 2) return std::nullopt;
      got += f->payload;
    }
    return got;
  }
};

TEST(GatewayLogin, TheViewerReachesXvncWithoutThePassword) {
  if (!XvncServer::Installed()) GTEST_SKIP() << "no Xvnc";
  XvncServer xvnc(kPasswordFile);
  relay::SessionRules view_only;
  view_only.view_only = true;
  const struct {
    const char* name;
    relay::SessionRules rules;
  } cases[] = {{"bytes as they come", {}}, {"a view-only viewer", view_only}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRelay r(xvnc.port(), "s3cret!x", c.rules);
    // the gateway plays the server: 3.8, security None alone
    const auto greeting = r.Read(12);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(*greeting, "RFB 003.008\n");
    ASSERT_TRUE(r.viewer.Send(MakeFrame(2, "RFB 003.008\n")));
    const auto types = r.Read(2);
    ASSERT_TRUE(types);
    EXPECT_EQ(*types, Bytes({1, 1}));
    // the choice, the ClientInit and a pointer event in one message: all past the handshake
    ASSERT_TRUE(r.viewer.Send(MakeFrame(2, Bytes({1, 1, 5, 0, 0, 1, 0, 1}))));
    const auto result = r.Read(4);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Bytes({0, 0, 0, 0}));
    // Xvnc answers the ClientInit with its ServerInit: 64x48
    const auto init = r.Read(24);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->substr(0, 4), Bytes({0, 64, 0, 48}));
  }
}

TEST(GatewayLogin, ARefusedPasswordEndsTheViewerAsAFailedDialWouldAndNoLineCarriesIt) {
  if (!XvncServer::Installed()) GTEST_SKIP() << "no Xvnc";
  XvncServer xvnc(kPasswordFile);
  LoginRelay r(xvnc.port(), "wrongpw!");
  const auto close = ReadDataFrame(r.viewer, 5000ms);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, ClosePayload(1011, "cannot connect to the backend"));
  const std::string line = r.server.log().WaitFor("cannot connect to the VNC backend");
  EXPECT_NE(line.find("password refused"), std::string::npos) << line;
  EXPECT_EQ(r.server.log().Count("wrongpw!"), 0);
}

}  // namespace
}  // namespace tarn::test
