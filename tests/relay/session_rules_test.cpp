// A session's rules on a live relay: a view-only viewer's input never reaches
// the VNC server however much of every kind it sends, the backend's reply
// sets a session's own rules, and a message the gateway cannot read ends the
// session with close 1008 and reaches the server in no part.
#include "relay/rfb_input_reader.hpp"
#include "support/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarn::test {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string out;
  for (int x : v) out.push_back(static_cast<char>(x));
  return out;
}
std::string Be16(std::uint32_t v) { return Bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)}); }
std::string Be32(std::uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }

const std::string kHandshake = "RFB 003.008\n" + Bytes({1});
const std::string kUpdateRequest = Bytes({3, 1, 0, 0, 0, 0, 4, 0, 3, 0});

// A viewer's message of a kind picked by `rng`, and whether it is input (key, pointer, clipboard).
std::pair<std::string, bool> AnyMessage(std::mt19937& rng) {
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  auto some = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(byte());
    return s;
  };
  switch (rng() % 11) {
    case 0:
      return {Bytes({0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}), false};
    case 1: {
      const std::uint32_t n = rng() % 20;
      return {Bytes({2, 0}) + Be16(n) + some(4 * n), false};
    }
    case 2:
      return {Bytes({3}) + some(9), false};
    case 3:
      return {Bytes({4}) + some(7), true};
    case 4:
      return {Bytes({5}) + some(5), true};
    case 5:
      return {Bytes({255, 0}) + some(10), true};
    case 6: {
      const std::uint32_t n = rng() % 300;
      return {Bytes({6, 0, 0, 0}) + Be32(n) + some(n), true};
    }
    case 7: {
      // the extended clipboard: a negative length
      const std::uint32_t n = 4 + rng() % 60;
      return {Bytes({6, 0, 0, 0}) + Be32(0 - n) + some(n), true};
    }
    case 8: {
      const std::uint32_t n = rng() % 64;
      return {Bytes({248, 0, 0, 0}) + some(4) + Bytes({static_cast<int>(n)}) + some(n), false};
    }
    case 9:
      return {Bytes({150}) + some(9), false};
    default: {
      const std::uint32_t screens = rng() % 4;
      return {Bytes({251, 0}) + some(4) + Bytes({static_cast<int>(screens), 0}) + some(16 * screens), false};
    }
  }
}

struct RuledRelay {
  Listener vnc_listener;
  RelayServer server;
  RawSocket viewer;
  RawSocket vnc;

  // `rules`: the service's; `reply`: the backend's own for this session.
  RuledRelay(relay::SessionRules rules, relay::SessionRulesFromBackend reply = {})
      : server(Config(vnc_listener.address(), rules, reply)) {
    std::tie(viewer, vnc) = Admit(server, vnc_listener);
  }
  static relay::ProxyConfig Config(std::string addr, relay::SessionRules rules, relay::SessionRulesFromBackend reply) {
    auto cfg = TestConfig(
        [addr, reply](const net::HttpRequest&) -> boost::asio::awaitable<relay::BackendAnswer> {
          relay::BackendAnswer a;
          a.addr = addr;
          a.rules = reply;
          co_return a;
        },
        2000ms);
    cfg.Rules = rules;
    return cfg;
  }
};

TEST(SessionRules, AViewOnlyViewersInputNeverReachesTheServer) {
  relay::SessionRules view_only;
  view_only.view_only = true;
  relay::SessionRulesFromBackend from_reply;
  from_reply.view_only = true;
  const struct {
    const char* name;
    relay::SessionRules rules;
    relay::SessionRulesFromBackend reply;
  } cases[] = {{"the service's rule", view_only, {}}, {"the backend's reply", {}, from_reply}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuledRelay r(c.rules, c.reply);
    std::mt19937 rng(20261218);
    std::string sent = kHandshake + Bytes({0});
    std::string expected = sent;
    std::size_t input = 0;
    for (int i = 0; i < 100000; ++i) {
      auto [message, is_input] = AnyMessage(rng);
      sent += message;
      if (is_input) {
        ++input;
      } else {
        expected += message;
      }
    }
    // the last message is chatter, so the server's count ends on a known byte
    sent += kUpdateRequest;
    expected += kUpdateRequest;
    ASSERT_GT(input, 40000u);
    // WebSocket messages of up to 4000 bytes, cut anywhere in the RFB stream
    for (std::size_t at = 0; at < sent.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 4000, sent.size() - at);
      ASSERT_TRUE(r.viewer.Send(MakeFrame(2, std::string_view(sent).substr(at, n))));
      at += n;
    }
    const auto got = r.vnc.Read(expected.size(), 20000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == expected);
    // read as RFB, what the server got holds no input at all
    relay::RfbInputReader reader;
    EXPECT_FALSE(reader.Feed({reinterpret_cast<const std::uint8_t*>(got->data()), got->size()}));
    EXPECT_FALSE(reader.Stopped());
    // and nothing more comes
    EXPECT_FALSE(r.vnc.Read(1, 100ms));
  }
}

TEST(SessionRules, TheSharedFlagIsForcedAndTheBackendsRuleTakesPrecedence) {
  relay::SessionRules shared;
  shared.force_shared = true;
  relay::SessionRulesFromBackend not_forced;
  not_forced.force_shared = false;
  const struct {
    const char* name;
    relay::SessionRules rules;
    relay::SessionRulesFromBackend reply;
    char flag;
  } cases[] = {{"forced", shared, {}, 1}, {"the reply lets it be", shared, not_forced, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuledRelay r(c.rules, c.reply);
    ASSERT_TRUE(r.viewer.Send(MakeFrame(2, kHandshake + Bytes({0}) + kUpdateRequest)));
    const auto got = r.vnc.Read(kHandshake.size() + 1 + kUpdateRequest.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kHandshake + std::string(1, c.flag) + kUpdateRequest);
  }
}

TEST(SessionRules, AMessageTheGatewayCannotReadEndsTheSessionAndNoneOfItPasses) {
  relay::SessionRules view_only;
  view_only.view_only = true;
  RuledRelay r(view_only);
  const std::string before = kHandshake + Bytes({0}) + kUpdateRequest;
  ASSERT_TRUE(r.viewer.Send(MakeFrame(2, before + Bytes({99, 1, 2, 3}) + kUpdateRequest)));
  const auto close = ReadDataFrame(r.viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, ClosePayload(1008, "message not allowed in this session"));
  std::string got;
  EXPECT_TRUE(r.vnc.ReadToClose(got));
  EXPECT_EQ(got, before);
  const std::string line = r.server.log().WaitFor("close VNC:");
  EXPECT_NE(line.find("err=message not allowed in this session"), std::string::npos) << line;
}

// Reads the viewer's data frames until `n` payload bytes came; what they held.
std::optional<std::string> ViewerReads(RawSocket& viewer, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto f = ReadDataFrame(viewer);
    if (!f || f->opcode != 2) return std::nullopt;
    got += f->payload;
  }
  return got;
}

TEST(SessionRules, TheServersClipboardReachesTheViewerOnlyAsTheRulesSay) {
  // the server's side: version, security None, result, init (4x3, 32 bpp, "desk")
  const std::string server_handshake = "RFB 003.008\n" + Bytes({1, 1, 0, 0, 0, 0, 0, 4, 0, 3}) +
                                       Bytes({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}) +
                                       Bytes({0, 0, 0, 4}) + "desk";
  const std::string update = Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4});
  const std::string cut = Bytes({3, 0, 0, 0, 0, 0, 0, 5}) + "hello";
  const std::string long_cut = Bytes({3, 0, 0, 0, 0, 0, 0x27, 0x10}) + std::string(10000, 'x');
  // the viewer asks for Tight, a made-up encoding 77, the extended clipboard and a quality level
  const std::string encodings =
      Bytes({2, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 77, 0xC0, 0xA1, 0xE5, 0xCE}) + Bytes({0xFF, 0xFF, 0xFF, 0xE6});
  const std::string narrowed =
      Bytes({2, 0, 0, 4, 0, 0, 0, 7, 0x7A, 0x7A, 0x7A, 0x7A, 0xC0, 0xA1, 0xE5, 0xCE}) + Bytes({0xFF, 0xFF, 0xFF, 0xE6});
  // under a cap the extended clipboard goes too: every text then has a plain length
  const std::string narrowed_more =
      Bytes({2, 0, 0, 4, 0, 0, 0, 7, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A}) + Bytes({0xFF, 0xFF, 0xFF, 0xE6});
  relay::SessionRules to_server;
  to_server.clipboard = relay::ClipboardFlow::kToServer;
  relay::SessionRules cap;
  cap.clipboard_max_bytes = 5;
  const struct {
    const char* name;
    relay::SessionRules rules;
    std::string server_gets;
    std::string viewer_gets;
  } cases[] = {
      {"toward the server only", to_server, narrowed, server_handshake + update + update},
      {"a cap of 5 bytes", cap, narrowed_more, server_handshake + update + cut + update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuledRelay r(c.rules);
    ASSERT_TRUE(r.viewer.Send(MakeFrame(2, kHandshake + Bytes({1}) + encodings)));
    // the viewer's encodings reach the server narrowed to what the gateway can read
    const auto got = r.vnc.Read(kHandshake.size() + 1 + c.server_gets.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kHandshake + Bytes({1}) + c.server_gets);
    ASSERT_TRUE(r.vnc.Send(server_handshake + update + cut));
    ASSERT_TRUE(r.vnc.Send(long_cut + update));
    const auto seen = ViewerReads(r.viewer, c.viewer_gets.size());
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.viewer_gets);
  }
}

}  // namespace
}  // namespace tarn::test
