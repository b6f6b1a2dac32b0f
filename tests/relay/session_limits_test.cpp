// A relay's limits and an operator's hand: the time limit, the idle limit
// timed by the viewer's RFB input (never its chatter), and ending a relay by
// id or by name; each ends with close 1008 and its reason on the close line.
#include "relay/limit_watch.hpp"
#include "support/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace tarn::test {
namespace {

// sweep period 400 ms
constexpr auto kTimeout = 500ms;

std::string Bytes(std::initializer_list<int> v) {
  std::string out;
  for (int x : v) out.push_back(static_cast<char>(x));
  return out;
}
const std::string kHandshake = "RFB 003.008\n" + Bytes({1, 1});  // None, then ClientInit
const std::string kUpdateRequest = Bytes({3, 1, 0, 0, 0, 0, 4, 0, 3, 0});
const std::string kPointer = Bytes({5, 0, 0, 10, 0, 20});

// Limits as the backend's reply gives them.
struct Reply {
  std::chrono::milliseconds max_duration{0};
  std::chrono::milliseconds idle{0};
};

struct LimitedRelay {
  Listener vnc_listener;
  RelayServer server;
  RawSocket viewer;
  RawSocket vnc;

  LimitedRelay(std::chrono::milliseconds max_duration, std::chrono::milliseconds idle, std::string name = "a")
      : LimitedRelay(max_duration, idle, {}, name, kTimeout) {}
  // `reply`: the limits the backend's reply gives (0: none given), over those of the settings.
  LimitedRelay(std::chrono::milliseconds max_duration, std::chrono::milliseconds idle, Reply reply, std::string name,
               std::chrono::milliseconds timeout)
      : server(Config(vnc_listener.address(), max_duration, idle, reply, name, timeout)) {
    std::tie(viewer, vnc) = Admit(server, vnc_listener);
  }
  static relay::ProxyConfig Config(std::string addr, std::chrono::milliseconds max_duration,
                                   std::chrono::milliseconds idle, Reply reply, std::string name,
                                   std::chrono::milliseconds timeout) {
    auto cfg = TestConfig(
        [addr, name, reply](const net::HttpRequest&) -> boost::asio::awaitable<relay::BackendAnswer> {
          relay::BackendAnswer a;
          a.addr = addr;
          a.name = name;
          if (reply.max_duration.count() > 0) a.max_duration = reply.max_duration;
          if (reply.idle.count() > 0) a.idle_timeout = reply.idle;
          co_return a;
        },
        timeout);
    cfg.MaxDuration = max_duration;
    cfg.IdleTimeout = idle;
    cfg.ListSessions = true;
    return cfg;
  }
  void Send(const std::string& rfb) { ASSERT_TRUE(viewer.Send(MakeFrame(2, rfb))); }
};

// Sends `what` every 100 ms for `span`, or until the relay's close frame comes; the close, if any.
std::optional<Frame> KeepSending(LimitedRelay& r, const std::string& what, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    r.viewer.Send(MakeFrame(2, what));
    auto f = ReadFrame(r.viewer, 100ms);
    while (f && f->opcode == 9) f = ReadFrame(r.viewer, 1ms);
    if (f && f->opcode == 8) return f;
  }
  return std::nullopt;
}

std::optional<Frame> ReadClose(RawSocket& s, std::chrono::milliseconds timeout = 3000ms) {
  auto f = ReadDataFrame(s, timeout);
  if (f && f->opcode != 8) return std::nullopt;
  return f;
}

TEST(SessionLimits, EachLimitEndsTheRelayWithItsReason) {
  const struct {
    const char* name;
    std::chrono::milliseconds max_duration, idle;
    std::string traffic;  // sent every 100 ms after the handshake; empty: nothing
    std::chrono::milliseconds not_before;
    const char* reason;
  } cases[] = {
      {"time limit on a busy relay", 700ms, 0ms, kPointer, 700ms, "session time limit reached"},
      {"idle, silent viewer", 0ms, 600ms, "", 600ms, "session idle"},
      // a browser viewer asks for updates all the time: that is nobody at the keyboard
      {"idle, chatter only", 0ms, 600ms, kUpdateRequest, 600ms, "session idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    LimitedRelay r(c.max_duration, c.idle);
    r.Send(kHandshake);
    std::optional<Frame> close = c.traffic.empty() ? ReadClose(r.viewer) : KeepSending(r, c.traffic, 3000ms);
    ASSERT_TRUE(close);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.not_before);
    EXPECT_EQ(close->payload, ClosePayload(1008, c.reason));
    EXPECT_TRUE(r.vnc.WaitClosed());
    const std::string line = r.server.log().WaitFor("close VNC:");
    EXPECT_NE(line.find(std::string("from=, err=") + c.reason), std::string::npos) << line;
  }
}

// The sweep pings every 8 s here: a limit met by its pass would come seconds late.
TEST(SessionLimits, ALimitEndsTheRelayOnTimeAndTheEarlierLimitNamesIt) {
  constexpr auto kSweepOf8s = 10000ms;
  const struct {
    const char* name;
    std::chrono::milliseconds max_duration, idle;  // from the settings
    Reply reply;
    std::chrono::milliseconds not_before, by;  // after admission
    const char* reason;
  } cases[] = {
      {"time limit 2 s", 2000ms, 0ms, {}, 1800ms, 3000ms, "session time limit reached"},
      {"idle limit 2 s", 0ms, 2000ms, {}, 1800ms, 3000ms, "session idle"},
      {"reply: idle 1 s, time 3 s", 0ms, 0ms, {3000ms, 1000ms}, 800ms, 2000ms, "session idle"},
      {"reply: time 1 s, idle 3 s", 0ms, 0ms, {1000ms, 3000ms}, 800ms, 2000ms, "session time limit reached"},
      {"reply idle 1 s under a time limit of 3 s in the settings",
       3000ms,
       0ms,
       {0ms, 1000ms},
       800ms,
       2000ms,
       "session idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedRelay r(c.max_duration, c.idle, c.reply, "a", kSweepOf8s);
    const auto admitted = std::chrono::steady_clock::now();
    r.Send(kHandshake);
    const auto close = ReadClose(r.viewer, c.by + 1000ms);
    const auto took = std::chrono::steady_clock::now() - admitted;
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, ClosePayload(1008, c.reason));
    EXPECT_GE(took, c.not_before);
    EXPECT_LE(took, c.by);
  }
}

// When both limits have come due by the time the relay is looked at (a late
// timer on a loaded machine), the one that came due first names the close.
TEST(SessionLimits, CheckNamesTheLimitThatCameDueFirst) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{std::chrono::hours(1)};
  const struct {
    const char* name;
    std::chrono::milliseconds max_duration, since_input, idle, now;  // since_input: last input after t0
    const char* reason;                                              // null: none due
    std::chrono::milliseconds due;
  } cases[] = {
      {"time limit due", 2000ms, 0ms, 0ms, 2000ms, "session time limit reached", 2000ms},
      {"idle due", 0ms, 0ms, 2000ms, 2000ms, "session idle", 2000ms},
      {"both past, idle first", 3000ms, 0ms, 1000ms, 8000ms, "session idle", 1000ms},
      {"both past, time first", 1000ms, 0ms, 3000ms, 8000ms, "session time limit reached", 1000ms},
      {"both past, input moved idle after time", 3000ms, 2500ms, 1000ms, 8000ms, "session time limit reached", 3000ms},
      {"both at once", 2000ms, 0ms, 2000ms, 2000ms, "session time limit reached", 2000ms},
      {"input moved the idle limit on", 0ms, 1500ms, 1000ms, 2000ms, nullptr, 2500ms},
      {"neither due: the earlier", 5000ms, 0ms, 3000ms, 1000ms, nullptr, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = relay::CheckLimits(t0, c.max_duration, t0 + c.since_input, c.idle, t0 + c.now);
    EXPECT_EQ(check.reason == nullptr ? std::string("none") : std::string(check.reason),
              c.reason == nullptr ? std::string("none") : std::string(c.reason));
    EXPECT_EQ(check.due, t0 + c.due);
  }
  // no limit, or one beyond the clock's range: never due
  EXPECT_EQ(relay::CheckLimits(t0, 0ms, t0, 0ms, Clock::time_point::max()).reason, nullptr);
  const auto huge = relay::CheckLimits(t0, std::chrono::nanoseconds::max(), t0, 0ms, t0 + std::chrono::hours(24));
  EXPECT_EQ(huge.reason, nullptr);
  EXPECT_EQ(huge.due, Clock::time_point::max());
}

TEST(SessionLimits, InputKeepsAnIdleLimitedRelayOpen) {
  LimitedRelay r(0ms, 600ms);
  r.Send(kHandshake);
  // pointer moves for three idle limits: the relay stays, its bytes arrive
  EXPECT_FALSE(KeepSending(r, kPointer + kUpdateRequest, 1800ms));
  EXPECT_EQ(r.server.handler().Connections(), 1);
  // then only chatter: it ends as idle
  auto close = KeepSending(r, kUpdateRequest, 3000ms);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1008, "session idle"));
}

TEST(SessionLimits, AStreamTheReaderCannotFollowCountsAsInputAndTheCloseLineSaysSo) {
  LimitedRelay r(0ms, 600ms);
  r.Send("RFB 003.008\n" + Bytes({19}));  // VeNCrypt: what follows is not read
  EXPECT_FALSE(KeepSending(r, kUpdateRequest, 1500ms));
  ASSERT_TRUE(r.server.handler().CloseSession(r.server.handler().Sessions().at(0).id));
  auto close = ReadClose(r.viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1008, "closed by the operator"));
  const std::string line = r.server.log().WaitFor("close VNC:");
  EXPECT_NE(line.find("err=closed by the operator, input=every viewer byte counts as input: security type 19"),
            std::string::npos)
      << line;
}

TEST(SessionLimits, OperatorListsAndEndsRelaysByIdAndByName) {
  Listener vnc_listener;
  std::atomic<int> n{0};
  relay::ProxyConfig cfg = TestConfig(
      [addr = vnc_listener.address(), &n](const net::HttpRequest&) -> boost::asio::awaitable<relay::BackendAnswer> {
        relay::BackendAnswer a;
        a.addr = addr;
        a.name = n.fetch_add(1) == 0 ? "alice" : "bob";
        co_return a;
      },
      kTimeout);
  cfg.ListSessions = true;
  RelayServer server(std::move(cfg));
  auto [alice, alice_vnc] = Admit(server, vnc_listener);
  auto [bob1, bob1_vnc] = Admit(server, vnc_listener);
  auto [bob2, bob2_vnc] = Admit(server, vnc_listener);
  ASSERT_TRUE(RelayServer::Eventually([&] { return server.handler().Sessions().size() == 3; }));

  ASSERT_TRUE(alice.Send(MakeFrame(2, "12345")));
  ASSERT_TRUE(alice_vnc.Read(5));
  ASSERT_TRUE(alice_vnc.Send("abc"));
  ASSERT_TRUE(ReadDataFrame(alice));
  // a relay's id comes when its dial completes, so under load a later viewer
  // may have the smaller one: each is found by its name
  const auto named = [](const std::vector<relay::SessionView>& list, const std::string& name) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.name == name; });
    return it == list.end() ? std::optional<relay::SessionView>() : std::optional<relay::SessionView>(*it);
  };
  ASSERT_TRUE(RelayServer::Eventually([&] {
    const auto a = named(server.handler().Sessions(), "alice");
    return a && a->bytes_to_viewer == 3;
  }));
  const auto listed = server.handler().Sessions();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
  const auto a = *named(listed, "alice");
  const auto b = *named(listed, "bob");
  EXPECT_EQ(a.target, vnc_listener.address());
  EXPECT_EQ(a.bytes_to_vnc, 5u);
  EXPECT_EQ(a.bytes_to_viewer, 3u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(b.bytes_to_vnc, 0u);
  EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - a.started), 5s);

  EXPECT_EQ(server.handler().CloseSessionsNamed("bob"), 2u);
  for (RawSocket* s : {&bob1, &bob2}) {
    auto close = ReadClose(*s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, ClosePayload(1008, "closed by the operator"));
  }
  EXPECT_TRUE(RelayServer::Eventually([&] { return server.handler().Sessions().size() == 1; }));
  EXPECT_EQ(server.handler().CloseSessionsNamed("bob"), 0u);
  EXPECT_FALSE(server.handler().CloseSession(b.id));
  EXPECT_TRUE(server.handler().CloseSession(a.id));
  EXPECT_FALSE(server.handler().CloseSession(a.id));
  auto close = ReadClose(alice);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1008, "closed by the operator"));
  EXPECT_TRUE(alice_vnc.WaitClosed());
}

TEST(TargetCheck, ADeniedTargetIsNotDialledAndTheRelaySaysSo) {
  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  relay::ProxyConfig cfg = TestConfig(resolver.Func(), kTimeout);
  cfg.CheckTarget = [](std::string_view, const boost::asio::ip::address&, std::uint16_t) { return false; };
  RelayServer server(std::move(cfg));
  auto viewer = RawSocket::Connect(server.port());
  viewer.Send(UpgradeRequest("/websockify?name=a&token=t"));
  auto answer = ReadHttpAnswer(viewer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  auto close = ReadClose(viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1011, "cannot connect to the backend"));
  EXPECT_EQ(server.log().WaitFor("is not allowed"), "ERROR target " + vnc_listener.address() + " is not allowed");
  EXPECT_FALSE(vnc_listener.Accept(200ms));
}

}  // namespace
}  // namespace tarn::test
