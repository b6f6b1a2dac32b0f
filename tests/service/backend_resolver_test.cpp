// The resolver end to end: a viewer's query in, the backend's reply from a
// fake, the stdout line read from a pipe and the address checked byte for byte.
#include "service/backend/backend_resolver.hpp"
#include "service/output/stdout_line.hpp"
#include "service/policy/client_gate.hpp"
#include "support/content_coding.hpp"
#include "support/fake_backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace tarn::service {
namespace {

using namespace std::chrono_literals;
using test::Deflate;
using test::FakeBackend;
using test::FakeReply;
using test::HttpReply;
using test::RecordedRequest;

constexpr std::string_view kToken = "s3cret-token";
constexpr std::string_view kKey = "k3y-secret";

// Captures the service's stdout lines in a pipe for the test's duration.
class BackendResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    SetOutputFdForTest(fds_[1]);
  }
  void TearDown() override {
    SetOutputFdForTest(-1);
    close(fds_[0]);
    close(fds_[1]);
  }

  // Everything printed so far.  The resolver queues its line before it
  // answers, and the flush writes what is queued.
  std::string Printed() {
    FlushOutput();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  relay::BackendAnswer Resolve(std::string target, bool read_limits = false, bool read_credentials = false) {
    net::HttpRequest req;
    req.head.target(target);
    return Resolve(req, read_limits, read_credentials);
  }

  relay::BackendAnswer Resolve(const net::HttpRequest& req, bool read_limits = false, bool read_credentials = false) {
    auto ctx = std::make_unique<boost::asio::io_context>();
    std::optional<relay::BackendAnswer> out;
    auto client = std::make_unique<BackendClient>(Server, std::string(kKey));
    boost::asio::co_spawn(*ctx, getBackend(*client, req, nullptr, read_limits, read_credentials),
                          [&out](std::exception_ptr e, relay::BackendAnswer a) {
                            if (!e) out = std::move(a);
                          });
    ctx->run_for(15s);
    if (!out) {
      ADD_FAILURE() << "resolver did not answer in time";
      // A call may still hold the context's work guard: keep the context, and the client its call uses, alive.
      (void)ctx.release();
      (void)client.release();
      return {};
    }
    return std::move(*out);
  }

  int fds_[2] = {-1, -1};
  std::string Server;  // the backend's URL each test resolves against
};

struct QueryCase {
  std::string target;
  // name, time, token as the backend got them; nullopt: no call at all.
  std::optional<std::array<std::string, 3>> sent;
};

// Queries and what of each reaches the backend.
const std::vector<QueryCase>& QueryCases() {
  static const std::vector<QueryCase> cases{
      {"/websockify", std::nullopt},
      {"/websockify?name=alice&time=1", std::nullopt},
      {"/websockify?Token=x&TOKEN=y", std::nullopt},
      {"/websockify?token=%zz", std::nullopt},
      {"/websockify?name=alice&time=1&token=t", {{"alice", "1", "t"}}},
      {"/websockify?token", {{"", "", ""}}},
      {"/websockify?token=", {{"", "", ""}}},
      {"/websockify?token=a&token=b", {{"", "", "a"}}},
      {"/websockify?name=a;token=t;time=9", {{"a", "9", "t"}}},
      {"/websockify?token=a+b%2Bc%26", {{"", "", "a b+c&"}}},
      {"/websockify?token=%41%zz&token=x", {{"", "", "x"}}},
      {"/websockify?tok%zzen=1&token=x%2&token=", {{"", "", ""}}},
      {"/websockify?name=%&token=t&name=bob", {{"bob", "", "t"}}},
      {"/websockify?na%6De=bob&token=t", {{"bob", "", "t"}}},
      {"/websockify?&&;;name=a&&token=t;", {{"a", "", "t"}}},
      {"/websockify?token=x=y&=z", {{"", "", "x=y"}}},
      {"/websockify?token=a?b#c", {{"", "", "a?b#c"}}},
      {"/websockify?name=%C3%A9%FF&token=t", {{"\xC3\xA9\xFF", "", "t"}}},
  };
  return cases;
}

TEST_F(BackendResolver, QueryDecidesWhatReachesTheBackend) {
  const std::vector<QueryCase>& cases = QueryCases();
  FakeBackend backend(
      [](const RecordedRequest&) { return HttpReply(200, R"({"status":"success","msg":"vnc:5900"})"); });
  Server = backend.Url();
  std::size_t calls = 0;
  for (const QueryCase& c : cases) {
    relay::BackendAnswer a = Resolve(c.target);
    EXPECT_EQ(a.err, std::nullopt);
    if (!c.sent) {
      EXPECT_EQ(a.addr, "") << c.target;
      EXPECT_EQ(Printed(), "") << c.target;
      EXPECT_EQ(backend.Requests().size(), calls) << c.target;
      continue;
    }
    ++calls;
    EXPECT_EQ(a.addr, "vnc:5900") << c.target;
    EXPECT_EQ(Printed(), "[" + (*c.sent)[0] + "] Success Message vnc:5900\n") << c.target;
    auto reqs = backend.Requests();
    ASSERT_EQ(reqs.size(), calls) << c.target;
    auto pairs = test::FormPairs(reqs.back().body);
    std::sort(pairs.begin(), pairs.end());
    const std::vector<std::pair<std::string, std::string>> want{
        {"key", std::string(kKey)}, {"name", (*c.sent)[0]}, {"time", (*c.sent)[1]}, {"token", (*c.sent)[2]}};
    EXPECT_EQ(pairs, want) << c.target;
  }
}

// With the [clients] gate asked first, gate and resolver act on one reading of
// the query: the gate holds a relay's place exactly when the backend is asked,
// and the backend gets the token the gate saw.
TEST_F(BackendResolver, GateAndResolverShareOneReadingOfTheQuery) {
  FakeBackend backend(
      [](const RecordedRequest&) { return HttpReply(200, R"({"status":"success","msg":"vnc:5900"})"); });
  Server = backend.Url();
  ClientLimits limits;
  limits.max_relays = 1;  // an admission that asks the backend holds a place
  relay::GateFunc gate_func = GateFor(std::make_shared<ClientGate>(limits, [](std::string_view) {}));
  boost::asio::io_context ioc;
  // the table's gate answers without waiting: one run of the context completes it
  const auto gate = [&](net::HttpExchange& ex) {
    std::optional<relay::GateAnswer> answer;
    boost::asio::co_spawn(ioc, gate_func(ex), [&](std::exception_ptr, relay::GateAnswer a) { answer = std::move(a); });
    ioc.restart();
    ioc.run();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(relay::GateAnswer{false, nullptr});
  };
  net::Transport conn{boost::asio::ip::tcp::socket(ioc)};
  boost::beast::flat_buffer buf;
  const boost::asio::ip::tcp::endpoint client{boost::asio::ip::make_address("203.0.113.7"), 5000};
  const auto gated = [&](std::string target) {
    net::HttpRequest req;
    req.head.target(target);
    req.remote = client;
    return std::make_unique<net::HttpExchange>(conn, buf, std::move(req));
  };
  const auto sent_token = [&] {
    for (auto& [k, v] : test::FormPairs(backend.Requests().back().body))
      if (k == "token") return v;
    return std::string("<none>");
  };

  std::size_t calls = 0;
  for (const QueryCase& c : QueryCases()) {
    auto ex = gated(c.target);
    relay::GateAnswer g = gate(*ex);
    ASSERT_TRUE(g.admitted) << c.target;
    EXPECT_EQ(g.hold != nullptr, c.sent.has_value()) << c.target;
    EXPECT_EQ(Resolve(ex->request).addr, c.sent ? "vnc:5900" : "") << c.target;
    Printed();
    if (!c.sent) {
      EXPECT_EQ(backend.Requests().size(), calls) << c.target;
      continue;
    }
    ASSERT_EQ(backend.Requests().size(), ++calls) << c.target;
    EXPECT_EQ(sent_token(), (*c.sent)[2]) << c.target;
  }

  // what the backend is sent is the gate's reading, whatever the target says afterwards
  auto ex = gated("/websockify?name=a&token=seen-by-gate");
  relay::GateAnswer g = gate(*ex);
  ASSERT_TRUE(g.hold);
  ex->request.head.target("/websockify?name=a");
  EXPECT_EQ(Resolve(ex->request).addr, "vnc:5900");
  ASSERT_EQ(backend.Requests().size(), calls + 1);
  EXPECT_EQ(sent_token(), "seen-by-gate");
}

TEST_F(BackendResolver, ReplyDecidesTheLineAndTheAddress) {
  struct Case {
    FakeReply reply;
    std::string line;  // after "[alice] "
    std::string addr;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases{
      {HttpReply(200, R"({"status":"success","msg":"10.0.0.5:5900"})"), "Success Message 10.0.0.5:5900",
       "10.0.0.5:5900"},
      {HttpReply(200, " \r\n\t{\"msg\":\"[::1]:5901\",\"status\":\"success\",\"other\":1} \n"),
       "Success Message [::1]:5901", "[::1]:5901"},
      {HttpReply(200, R"({"status":"success","msg":""})"), "Success Message ", ""},
      {HttpReply(200, R"({"status":"success"})"), "Success Message <absent>", "<absent>"},
      {HttpReply(200, R"({"status":"success","msg":null})"), "Success Message <null>", "<null>"},
      {HttpReply(200, R"({"status":"success","msg":5})"), "Success Message <number 5>", "<number 5>"},
      {HttpReply(200, R"({"status":"success","msg":-1.5e3})"), "Success Message <number -1500>", "<number -1500>"},
      {HttpReply(200, R"({"status":"success","msg":0.1})"), "Success Message <number 0.1>", "<number 0.1>"},
      {HttpReply(200, R"({"status":"success","msg":true})"), "Success Message <bool true>", "<bool true>"},
      {HttpReply(200, R"({"status":"success","msg":false})"), "Success Message <bool false>", "<bool false>"},
      {HttpReply(200, R"({"status":"success","msg":["h:1"]})"), "Success Message <array>", "<array>"},
      {HttpReply(200, R"({"status":"success","msg":{"a":"h:1"}})"), "Success Message <object>", "<object>"},
      // Escapes resolved, nothing else changed, not even invalid UTF-8; the
      // line shows a control byte as \xHH.
      {HttpReply(200, "{\"status\":\"success\",\"msg\":\"a\\u00e9\\t\\\"b\\\\ \xFF\xFE\"}"),
       "Success Message a\xC3\xA9\\x09\"b\\ \xFF\xFE", "a\xC3\xA9\t\"b\\ \xFF\xFE"},
      // Half a surrogate pair reads as U+FFFD; a whole pair as its character.
      {HttpReply(200, R"({"status":"success","msg":"\ud800|\udc00|\ud83d\ude00|\\ud800"})"),
       "Success Message \xEF\xBF\xBD|\xEF\xBF\xBD|\xF0\x9F\x98\x80|\\ud800",
       "\xEF\xBF\xBD|\xEF\xBF\xBD|\xF0\x9F\x98\x80|\\ud800"},
      // The later of two members wins.
      {HttpReply(200, R"({"status":"error","msg":"h:1","status":"success","msg":"h:2"})"), "Success Message h:2",
       "h:2"},
      {HttpReply(200, R"({"status":"success","msg":"h:1","status":"error"})"), "Error Message h:1", ""},
      // No depth limit of the reader's own.
      {HttpReply(200, R"({"status":"success","msg":"h:1","x":)" + deep + "}"), "Success Message h:1", "h:1"},
      {HttpReply(200, R"({"status":"Success","msg":"h:1"})"), "Error Message h:1", ""},
      {HttpReply(200, R"({"status":"success ","msg":"h:1"})"), "Error Message h:1", ""},
      {HttpReply(200, R"({"status":true,"msg":"h:1"})"), "Error Message h:1", ""},
      {HttpReply(200, R"({"status":null})"), "Error Message <absent>", ""},
      {HttpReply(200, R"({"status":"fail","msg":"token expired"})"), "Error Message token expired", ""},
      {HttpReply(200, "null"), "Error Message <absent>", ""},
      {HttpReply(200, "{}"), "Error Message <absent>", ""},
      {HttpReply(200, "[]"), "Unmarshal Json Failed: cannot read a JSON array as an object", ""},
      {HttpReply(200, R"("success")"), "Unmarshal Json Failed: cannot read a JSON string as an object", ""},
      {HttpReply(200, "5"), "Unmarshal Json Failed: cannot read a JSON number as an object", ""},
      {HttpReply(200, "true"), "Unmarshal Json Failed: cannot read a JSON boolean as an object", ""},
      {HttpReply(200, R"({"status":"success","msg":"h:1"} x)"), "Unmarshal Json Failed: extra data", ""},
      {HttpReply(200, R"({"status":"success","msg":"h:1"}{})"), "Unmarshal Json Failed: extra data", ""},
      {HttpReply(200, R"({"status":"success",)"), "Unmarshal Json Failed: incomplete JSON", ""},
      {HttpReply(200, ""), "Unmarshal Json Failed: incomplete JSON", ""},
      {HttpReply(200, "<html>"), "Unmarshal Json Failed: syntax error", ""},
      // Only gzip is decoded: another coding is read as the text it is.
      {HttpReply(200, Deflate(R"({"status":"success","msg":"h:1"})"), "Content-Encoding: deflate\r\n"),
       "Unmarshal Json Failed: syntax error", ""},
      {HttpReply(200, R"({"status":"success","msg":"h:1"})", "Content-Encoding: foo\r\n"), "Success Message h:1",
       "h:1"},
      {HttpReply(403, R"({"status":"success","msg":"h:1"})"), "Error Response Code 40X", ""},
      {HttpReply(502), "Error Response Code 50X", ""},
  };
  for (const Case& c : cases) {
    FakeBackend backend([&c](const RecordedRequest&) { return c.reply; });
    Server = backend.Url();
    relay::BackendAnswer a = Resolve("/websockify?name=alice&time=1&token=" + std::string(kToken));
    const std::string printed = Printed();
    EXPECT_EQ(printed, "[alice] " + c.line + "\n") << c.reply.raw.substr(0, 200);
    EXPECT_EQ(a.addr, c.addr) << c.reply.raw.substr(0, 200);
    EXPECT_EQ(a.err, std::nullopt);
    EXPECT_EQ(printed.find(kToken), std::string::npos);
    EXPECT_EQ(printed.find(kKey), std::string::npos);
  }
}

// Under limits_from_backend a success reply sets the session's own limits;
// a value that does not read is ignored and named in the line.
TEST_F(BackendResolver, ReplyLimitsAreTakenOnlyWhenAllowedAndWhenTheyRead) {
  struct Case {
    std::string extra;  // members after status and msg
    bool read_limits;
    std::string line_end;  // after "Success Message h:1"
    std::optional<std::int64_t> idle_seconds;
    std::optional<std::uint32_t> per_name;
  };
  const std::vector<Case> cases{
      {R"(,"idle_timeout":90,"max_sessions_per_name":2)", true, "", 90, 2},
      {R"(,"idle_timeout":90,"max_sessions_per_name":2)", false, "", std::nullopt, std::nullopt},
      {R"(,"max_sessions_per_name":1000000)", true, "", std::nullopt, 1000000},
      {R"(,"max_sessions_per_name":0)", true,
       " (max_sessions_per_name ignored: 0 is not a whole number from 1 to 1000000)", std::nullopt, std::nullopt},
      {R"(,"max_sessions_per_name":1.5)", true,
       " (max_sessions_per_name ignored: 1.5E0 is not a whole number from 1 to 1000000)", std::nullopt, std::nullopt},
      {R"(,"max_sessions_per_name":"2")", true,
       R"( (max_sessions_per_name ignored: "2" is not a whole number from 1 to 1000000))", std::nullopt, std::nullopt},
      {R"(,"max_sessions_per_name":1000001)", true,
       " (max_sessions_per_name ignored: 1000001 is not a whole number from 1 to 1000000)", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"status":"success","msg":"h:1")" + c.extra + "}";
    FakeBackend backend([&body](const RecordedRequest&) { return HttpReply(200, body); });
    Server = backend.Url();
    relay::BackendAnswer a = Resolve("/websockify?name=alice&time=1&token=" + std::string(kToken), c.read_limits);
    EXPECT_EQ(Printed(), "[alice] Success Message h:1" + c.line_end + "\n") << body;
    EXPECT_EQ(a.idle_timeout ? std::optional<std::int64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(*a.idle_timeout).count())
                             : std::nullopt,
              c.idle_seconds)
        << body;
    EXPECT_EQ(a.max_sessions_per_name, c.per_name) << body;
  }
}

// Under credentials_from_backend a success reply's "vnc_password" goes to the
// relay as a secret; no line ever shows it, not even a value that is ignored.
TEST_F(BackendResolver, TheVncPasswordReachesTheRelayAndNoLine) {
  const struct {
    std::string extra;
    bool read_credentials;
    std::string line_end;
    std::string password;  // as the relay gets it; empty: none
  } cases[] = {
      {R"(,"vnc_password":"s3cret!x")", true, "", "s3cret!x"},
      {R"(,"vnc_password":"s3cret!x")", false, "", ""},
      {R"(,"vnc_password":"")", true, " (vnc_password ignored: not a string of 1 to 256 bytes)", ""},
      {R"(,"vnc_password":12345678)", true, " (vnc_password ignored: not a string of 1 to 256 bytes)", ""},
      {R"(,"vnc_password":")" + std::string(257, 'p') + R"(")", true,
       " (vnc_password ignored: not a string of 1 to 256 bytes)", ""},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"status":"success","msg":"h:1")" + c.extra + "}";
    FakeBackend backend([&body](const RecordedRequest&) { return HttpReply(200, body); });
    Server = backend.Url();
    relay::BackendAnswer a =
        Resolve("/websockify?name=alice&time=1&token=" + std::string(kToken), false, c.read_credentials);
    const std::string printed = Printed();
    EXPECT_EQ(printed, "[alice] Success Message h:1" + c.line_end + "\n") << body;
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
    EXPECT_EQ(printed.find("12345678"), std::string::npos);
    const auto bytes = a.vnc_password.bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.password) << body;
  }
}

// The rules as a line to compare: view-only, shared, clipboard's way, cap.
std::string Described(const relay::SessionRules& r) {
  constexpr std::string_view kFlows[] = {"both", "to_server", "to_viewer", "none"};
  return fmt::format("{} {} {} {}", r.view_only ? "view_only" : "control", r.force_shared ? "force" : "as_viewer",
                     kFlows[static_cast<std::size_t>(r.clipboard)],
                     r.clipboard_max_bytes ? std::to_string(*r.clipboard_max_bytes) : "no_cap");
}

// Under limits_from_backend a success reply sets the viewer's own rules, each
// in place of the service's; a cap of 0 lifts the service's cap; a value of
// another type or out of range is ignored and named in the line.
TEST_F(BackendResolver, ReplyRulesReplaceTheServicesOnlyWhenAllowedAndWhenTheyRead) {
  relay::SessionRules service;
  service.view_only = true;
  service.clipboard = relay::ClipboardFlow::kToServer;
  service.clipboard_max_bytes = 4096;
  const std::string kept = "view_only as_viewer to_server 4096";
  struct Case {
    std::string extra;  // members after status and msg
    bool read_limits;
    std::string line_end;  // after "Success Message h:1"
    std::string rules;     // the session's rules, the reply's over the service's
  };
  const std::vector<Case> cases{
      {R"(,"view_only":false,"shared":"force","clipboard":"both","clipboard_max_bytes":0)", true, "",
       "control force both no_cap"},
      {R"(,"view_only":false,"shared":"force","clipboard":"both","clipboard_max_bytes":0)", false, "", kept},
      {R"(,"clipboard":"to_viewer","clipboard_max_bytes":100)", true, "", "view_only as_viewer to_viewer 100"},
      {R"(,"clipboard":"none","shared":"as_viewer")", true, "", "view_only as_viewer none 4096"},
      {R"(,"clipboard_max_bytes":2147483648)", true, "", "view_only as_viewer to_server 2147483648"},
      {R"(,"view_only":"false")", true, R"( (view_only ignored: "false" is neither true nor false))", kept},
      {R"(,"view_only":0)", true, " (view_only ignored: 0 is neither true nor false)", kept},
      {R"(,"shared":"Force")", true, R"( (shared ignored: "Force" is neither "force" nor "as_viewer"))", kept},
      {R"(,"shared":true)", true, R"( (shared ignored: true is neither "force" nor "as_viewer"))", kept},
      {R"(,"clipboard":"to-viewer")", true,
       R"( (clipboard ignored: "to-viewer" is not one of "both", "to_server", "to_viewer" or "none"))", kept},
      {R"(,"clipboard":null)", true,
       R"( (clipboard ignored: null is not one of "both", "to_server", "to_viewer" or "none"))", kept},
      {R"(,"clipboard_max_bytes":2147483649)", true,
       " (clipboard_max_bytes ignored: 2147483649 is not a whole number from 0 to 2147483648)", kept},
      {R"(,"clipboard_max_bytes":-1)", true,
       " (clipboard_max_bytes ignored: -1 is not a whole number from 0 to 2147483648)", kept},
      {R"(,"clipboard_max_bytes":18446744073709551615)", true,
       " (clipboard_max_bytes ignored: 18446744073709551615 is not a whole number from 0 to 2147483648)", kept},
      {R"(,"clipboard_max_bytes":1e3)", true,
       " (clipboard_max_bytes ignored: 1E3 is not a whole number from 0 to 2147483648)", kept},
      {R"(,"clipboard_max_bytes":"4096")", true,
       R"( (clipboard_max_bytes ignored: "4096" is not a whole number from 0 to 2147483648))", kept},
      // each bad value is named, in a fixed order, and the good ones beside them still count
      {R"(,"clipboard_max_bytes":-5,"clipboard":"none","view_only":"yes")", true,
       R"( (view_only ignored: "yes" is neither true nor false))"
       " (clipboard_max_bytes ignored: -5 is not a whole number from 0 to 2147483648)",
       "view_only as_viewer none 4096"},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"status":"success","msg":"h:1")" + c.extra + "}";
    FakeBackend backend([&body](const RecordedRequest&) { return HttpReply(200, body); });
    Server = backend.Url();
    relay::BackendAnswer a = Resolve("/websockify?name=alice&time=1&token=" + std::string(kToken), c.read_limits);
    EXPECT_EQ(Printed(), "[alice] Success Message h:1" + c.line_end + "\n") << body;
    EXPECT_EQ(Described(a.rules.Over(service)), c.rules) << body;
  }
}

TEST_F(BackendResolver, FailedCallPrintsTheErrorWithoutSecrets) {
  std::string port;
  {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor closed(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = std::to_string(closed.local_endpoint().port());
  }
  Server = "http://user:pw@127.0.0.1:" + port;
  relay::BackendAnswer a = Resolve("/websockify?token=" + std::string(kToken));
  const std::string printed = Printed();
  const std::string prefix = "[] Error Post \"http://user:***@127.0.0.1:" + port + "/api/nservice/WebSocketService\": ";
  EXPECT_EQ(printed.substr(0, prefix.size()), prefix);
  EXPECT_EQ(printed.find("pw@"), std::string::npos);
  EXPECT_EQ(printed.find(kToken), std::string::npos);
  EXPECT_EQ(printed.find(kKey), std::string::npos);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_EQ(a.addr, "");
  EXPECT_EQ(a.err, std::nullopt);
}

}  // namespace
}  // namespace tarn::service
