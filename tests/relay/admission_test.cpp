// Admission: the relay's own Upgrade check, the resolver, the handshake
// table, and what a viewer sees when the VNC server cannot be reached.
#include "support/raw_socket.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tarn::test {
namespace {

// Admits any origin, so that the tests about other rules cannot fail on this one; the same-origin
// test clears CheckOrigin again.
relay::ProxyConfig Config(relay::GetBackendFunc resolver, std::chrono::milliseconds timeout = 2000ms) {
  relay::ProxyConfig cfg;
  cfg.GetBackend = std::move(resolver);
  cfg.Timeout = timeout;
  cfg.CheckOrigin = [](const net::HttpRequest&) { return true; };
  return cfg;
}

// One row of the table: the raw request, and the answer it must get. `resolver_called` pins the
// order of the checks, telling whether the request was turned away before or after the backend was
// looked up.
struct HandshakeCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  std::vector<std::string> headers;  // lines the answer must hold
  bool resolver_called;
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, AnswersAsTheTableSays) {
  const auto& c = GetParam();
  // Nothing here accepts from the listener. The kernel completes connections into its backlog,
  // which is enough for the rows that reach 101 and dial.
  Listener vnc;
  FixedResolver resolver{vnc.address()};
  RelayServer relay(Config(resolver.Func()));
  auto viewer = RawSocket::Connect(relay.port());
  viewer.Send(c.request);
  auto answer = ReadHttpAnswer(viewer);
  ASSERT_TRUE(answer) << c.name;
  EXPECT_EQ(answer->status, c.status) << answer->head;
  EXPECT_EQ(answer->body, c.body);
  for (const auto& h : c.headers) EXPECT_TRUE(answer->HasHeader(h)) << h << " in\n" << answer->head;
  // A request that is no WebSocket upgrade gets its 200 before the resolver runs. The faults in
  // the handshake itself (405, 400, 426) are answered after it has run once.
  EXPECT_EQ(*resolver.calls, c.resolver_called ? 1 : 0);
  if (c.status != 101) {
    // Waiting for the close comes first, so the connection count is read after the relay has let
    // go of the viewer.
    EXPECT_TRUE(viewer.WaitClosed()) << "a refused viewer's connection is closed";
    EXPECT_EQ(relay.handler().Connections(), 0);
  }
}

// Each header passed in must end with its own CRLF; the one added here is the blank line that ends
// the head. An unterminated header would leave the request incomplete.
std::string Req(std::string_view method, std::string_view headers) {
  return std::string(method) + " /websockify?name=a&token=t HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "\r\n";
}
// A complete handshake that offers no subprotocol. Rows append one header to it, so the method or
// the subprotocol is the one thing that can be refused.
constexpr std::string_view kGood =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// An Upgrade header with two tokens counts as no upgrade and gets the plain 200, while the value's
// case does not matter. Subprotocols are stricter: "Binary" is refused, base64 alone is refused,
// and "base64, binary" is accepted with binary chosen although it comes second. The accept value
// in good_mixed_case is derived from the key sent, so changing the key means recomputing it.
INSTANTIATE_TEST_SUITE_P(
    Table, Handshake,
    ::testing::Values(
        HandshakeCase{"no_upgrade", Req("GET", "Connection: Upgrade\r\n"), 200, "", {"Connection: close"}, false},
        HandshakeCase{"two_upgrade_tokens",
                      Req("GET", "Upgrade: websocket, h2c\r\nConnection: Upgrade\r\n"),
                      200,
                      "",
                      {"Connection: close"},
                      false},
        HandshakeCase{
            "good_mixed_case",
            Req("GET",
                "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
            101,
            "",
            {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
            true},
        HandshakeCase{
            "post", Req("POST", kGood), 405, "websocket: request method is not GET", {"Connection: close"}, true},
        HandshakeCase{"no_connection_upgrade",
                      Req("GET", "Upgrade: websocket\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n"),
                      400,
                      "websocket: missing or incorrect Connection header",
                      {},
                      true},
        HandshakeCase{"version_8",
                      Req("GET",
                          "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: k\r\n"
                          "Sec-WebSocket-Version: 8\r\n"),
                      426,
                      "websocket: only support protocol version 13",
                      {"Sec-Websocket-Version: 13"},
                      true},
        HandshakeCase{"no_key",
                      Req("GET", "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\n"),
                      400,
                      "websocket: missing Sec-Websocket-Key header",
                      {},
                      true},
        HandshakeCase{"only_base64",
                      Req("GET", std::string(kGood) + "Sec-WebSocket-Protocol: base64\r\n"),
                      400,
                      "websocket: invalid protocol",
                      {},
                      true},
        HandshakeCase{"capital_binary",
                      Req("GET", std::string(kGood) + "Sec-WebSocket-Protocol: Binary\r\n"),
                      400,
                      "websocket: invalid protocol",
                      {},
                      true},
        HandshakeCase{"base64_then_binary",
                      Req("GET", std::string(kGood) + "Sec-WebSocket-Protocol: base64, binary\r\n"),
                      101,
                      "",
                      {"Sec-WebSocket-Protocol: binary"},
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// The viewer sees the same empty 200 in both cases, and only the log line tells them apart. The
// error case also fills in an address, which shows that an error wins over a usable address.
TEST(Admission, EmptyAddressOrErrorRefusesWithoutHandshake) {
  for (bool with_error : {false, true}) {
    RelayServer relay(Config([with_error](const net::HttpRequest&) -> boost::asio::awaitable<relay::BackendAnswer> {
      relay::BackendAnswer answer;
      if (with_error) {
        answer.addr = "127.0.0.1:1";
        answer.err = "no";
      }
      co_return answer;
    }));
    auto viewer = RawSocket::Connect(relay.port());
    viewer.Send(UpgradeRequest("/websockify?token=secret"));
    auto answer = ReadHttpAnswer(viewer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
    EXPECT_TRUE(answer->HasHeader("Connection: close"));
    EXPECT_TRUE(viewer.WaitClosed());
    // The request carried token=secret, so the line must show the masked form and must not hold
    // the value anywhere else either.
    const std::string line = relay.log().WaitFor(with_error ? "cannot get backend" : "no backend");
    EXPECT_NE(line.find("token=***"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << "the token never reaches a log line";
  }
}

// Offering nothing is accepted, unlike offering only unsupported names, and the answer must not
// name a subprotocol the viewer never asked for.
TEST(Admission, NoSubprotocolOfferedGetsNone) {
  Listener vnc;
  FixedResolver resolver{vnc.address()};
  RelayServer relay(Config(resolver.Func()));
  auto viewer = RawSocket::Connect(relay.port());
  viewer.Send(UpgradeRequest("/websockify"));
  auto answer = ReadHttpAnswer(viewer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  EXPECT_EQ(answer->head.find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(Admission, ExtraHeadersHaveControlBytesReplaced) {
  Listener vnc;
  FixedResolver resolver{vnc.address()};
  auto cfg = Config(resolver.Func());
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, "\x01c" would be the single byte 0x1c. As it stands, CR and 0x01 each become one
  // space, giving "a b c".
  cfg.UpgradeHeader.set("X-Relay", std::string("a\rb\x01"
                                               "c"));
  // The subprotocol is settled by negotiation, so a configured value for this header must not
  // reach the answer.
  cfg.UpgradeHeader.set("Sec-Websocket-Protocol", "never");
  RelayServer relay(std::move(cfg));
  auto viewer = RawSocket::Connect(relay.port());
  viewer.Send(UpgradeRequest("/websockify"));
  auto answer = ReadHttpAnswer(viewer);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->HasHeader("X-Relay: a b c")) << answer->head;
  EXPECT_EQ(answer->head.find("never"), std::string::npos);
}

TEST(Admission, SameOriginRuleWhenNoneIsGiven) {
  const struct {
    const char* origin;
    int status;
  } cases[] = {{nullptr, 101},
               {"http://127.0.0.1", 101},
               {"http://127.0.0.1:8080", 403},
               {"http://other", 403},
               {"http://[::1", 403}};
  for (const auto& c : cases) {
    Listener vnc;
    FixedResolver resolver{vnc.address()};
    auto cfg = Config(resolver.Func());
    // A null check selects the built-in same-origin rule, replacing the one Config() set to admit
    // everybody.
    cfg.CheckOrigin = nullptr;
    RelayServer relay(std::move(cfg));
    auto viewer = RawSocket::Connect(relay.port());
    viewer.Send(UpgradeRequest("/websockify", c.origin ? "Origin: " + std::string(c.origin) + "\r\n" : ""));
    auto answer = ReadHttpAnswer(viewer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << (c.origin ? c.origin : "(none)");
    if (c.status == 403) {
      EXPECT_EQ(answer->body, "websocket: request origin not allowed");
    }
  }
}

TEST(Admission, DataBeforeHandshakeCompletesClosesWithoutResponse) {
  Listener vnc;
  FixedResolver resolver{vnc.address()};
  RelayServer relay(Config(resolver.Func()));
  auto viewer = RawSocket::Connect(relay.port());
  // Request and frame go out in one send, so the frame's bytes are on their way before any 101
  // could have been received.
  viewer.Send(UpgradeRequest("/websockify") + MakeFrame(2, "early"));
  std::string got;
  EXPECT_TRUE(viewer.ReadToClose(got));
  // Not even an error status is written; the reason is found in the log alone.
  EXPECT_EQ(got, "");
  EXPECT_NE(relay.log().WaitFor("cannot upgrade").find("websocket: client sent data before handshake is complete"),
            std::string::npos);
}

// The upgrade is answered before the backend is known to be reachable, so the failure can no
// longer be an HTTP status and has to travel in a close frame.
TEST(Admission, UnreachableVncServerGets101ThenCloseFrame) {
  int port;
  {
    Listener gone;  // a port that refuses once the listener is closed
    port = gone.port();
  }
  FixedResolver resolver{"127.0.0.1:" + std::to_string(port)};
  RelayServer relay(Config(resolver.Func()));
  auto viewer = RawSocket::Connect(relay.port());
  viewer.Send(UpgradeRequest("/websockify"));
  auto answer = ReadHttpAnswer(viewer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  auto f = ReadFrame(viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  // A close payload starts with a two-byte status code, and the reason text follows it.
  EXPECT_EQ(f->payload.substr(2), "cannot connect to the backend");
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_EQ(relay.handler().Connections(), 0);
  EXPECT_EQ(relay.handler().RegisteredPeers(), 0u);
}

TEST(Admission, AddressThatNeverAnswersClosesWithinOneTimeout) {
  // a listener whose backlog is full drops further connection attempts unanswered
  Listener full(0);
  std::vector<RawSocket> fillers;
  // The sockets are non-blocking, so connect returns at once and its result is not needed. With a
  // backlog of 0, four attempts are more than the queue takes, and `fillers` keeps them in place
  // until the test ends.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(full.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.emplace_back(fd);
  }
  FixedResolver resolver{full.address()};
  RelayServer relay(Config(resolver.Func(), 300ms));
  auto viewer = RawSocket::Connect(relay.port());
  viewer.Send(UpgradeRequest("/websockify"));
  auto answer = ReadHttpAnswer(viewer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  // The relay's timeout is 300 ms. Waiting 1000 ms leaves room for a slow machine, yet fails if
  // the close took several timeouts.
  auto f = ReadFrame(viewer, 1000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.substr(2), "cannot connect to the backend");
}

// The request's coroutine ends once the pumps run, so the gate's hold (a
// client's slot) must travel with the relay: kept while it runs, whichever
// end closes, and let go when it ends.
TEST(Admission, GateHoldLastsAsLongAsTheRelay) {
  for (const bool viewer_ends : {true, false}) {
    SCOPED_TRACE(viewer_ends ? "the viewer closes" : "the VNC server closes");
    auto released = std::make_shared<std::atomic<bool>>(false);
    Listener vnc_listener;
    FixedResolver resolver{vnc_listener.address()};
    relay::ProxyConfig cfg = Config(resolver.Func());
    cfg.Gate = [released](net::HttpExchange&) -> boost::asio::awaitable<relay::GateAnswer> {
      // A shared_ptr runs its deleter when the last copy goes, even with a null pointer, so the
      // flag turns true exactly when nobody holds the slot any more.
      co_return relay::GateAnswer{true, std::shared_ptr<void>(nullptr, [released](void*) { released->store(true); })};
    };
    RelayServer relay(std::move(cfg));
    auto [viewer, vnc] = Admit(relay, vnc_listener);
    // both pumps carry bytes after the request's own work is over
    vnc.Send("from vnc");
    auto down = ReadFrame(viewer);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->payload, "from vnc");
    viewer.Send(MakeFrame(2, "from viewer"));
    EXPECT_EQ(vnc.Read(11), "from viewer");
    // Traffic has passed both ways, so the relay is running and the request's coroutine is no
    // longer what keeps the hold alive.
    EXPECT_FALSE(released->load());
    EXPECT_EQ(relay.handler().RegisteredPeers(), 1u);

    if (viewer_ends) {
      viewer.Close();
    } else {
      vnc.Close();
    }
    // The relay ends on its own thread of work some time after the close, so the release and the
    // registry are polled rather than read once.
    EXPECT_TRUE(RelayServer::Eventually([&] { return released->load(); }));
    EXPECT_TRUE(RelayServer::Eventually([&] { return relay.handler().RegisteredPeers() == 0; }));
  }
}

TEST(Admission, MissingResolverRefusesConstruction) {
  boost::asio::io_context ioc;
  try {
    // A default config has an empty GetBackend. The throw comes from the call itself, with no loop
    // running; an exception of another type would escape the handler below and fail the test.
    relay::NewWebsocketVncProxyHandler(ioc.get_executor(), relay::ProxyConfig{});
    FAIL() << "constructed without a resolver";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GetBackend is required");
  }
}

}  // namespace
}  // namespace tarn::test
