// The authorization request against a fake backend that records what it got.
#include "service/backend/backend_request.hpp"
#include "service/backend/backend_form.hpp"
#include "support/content_coding.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace tarn::service {
namespace {

using namespace std::chrono_literals;
using test::Deflate;
using test::FakeBackend;
using test::FakeReply;
using test::Gzip;
using test::HttpReply;
using test::RecordedRequest;

constexpr std::string_view kPath = "/api/nservice/WebSocketService";

unsigned short ClosedPort() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The backend's URL and key each test calls with.
class BackendRequest : public ::testing::Test {
 protected:
  // Runs one call to completion on a private io_context, within a time limit.
  RespResult Call(std::string name, std::string time, std::string token, RespOptions opts = {}) {
    auto ctx = std::make_unique<boost::asio::io_context>();
    std::optional<RespResult> out;
    BackendClient client(Server, KEY, opts);
    client.AsyncResp(std::move(name), std::move(time), std::move(token),
                     boost::asio::bind_executor(*ctx, [&out](RespResult r) { out = std::move(r); }));
    ctx->run_for(15s);
    if (!out) {
      ADD_FAILURE() << "call did not complete in time";
      // The client still holds the waiter and its work guard: keep the context alive.
      (void)ctx.release();
      return {};
    }
    return *out;
  }

  std::string Server;
  std::string KEY = "k3y";
};

TEST_F(BackendRequest, SendsExactlyTheAgreedHeadersAndFourFields) {
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200, "{\"status\":\"success\"}"); });
  Server = backend.Url();

  RespResult r = Call("alice", "1700000000", "tok");
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.body, "{\"status\":\"success\"}");

  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.version, "HTTP/1.1");

  std::map<std::string, std::string> headers;
  for (const auto& [n, v] : req.headers) {
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(headers.emplace(lower, v).second) << "repeated header " << n;
  }
  const std::map<std::string, std::string> want{
      {"host", "127.0.0.1:" + std::to_string(backend.Port())},
      {"user-agent", "Tarnbox/WebSocket"},
      {"connection", "close"},
      {"content-length", std::to_string(req.body.size())},
      {"content-type", "application/x-www-form-urlencoded"},
      {"accept-encoding", "gzip"},
  };
  EXPECT_EQ(headers, want);

  auto pairs = test::FormPairs(req.body);
  std::sort(pairs.begin(), pairs.end());
  const std::vector<std::pair<std::string, std::string>> fields{
      {"key", "k3y"}, {"name", "alice"}, {"time", "1700000000"}, {"token", "tok"}};
  EXPECT_EQ(pairs, fields);
}

TEST_F(BackendRequest, ReadmeShowsTheRequestAsSent) {
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200); });
  Server = backend.Url();
  KEY = "change-me";
  ASSERT_EQ(Call("alice", "1700000000", "abc").err, std::nullopt);
  ASSERT_EQ(backend.Requests().size(), 1u);
  const RecordedRequest req = backend.Requests()[0];
  // The request as it went out, with the README's port and LF line ends.
  std::string sent = req.method + " " + req.target + " " + req.version + "\n";
  for (const auto& [name, value] : req.headers) sent += name + ": " + value + "\n";
  sent += "\n" + req.body + "\n";
  const std::string port = std::to_string(backend.Port());
  sent.replace(sent.find("127.0.0.1:" + port), 10 + port.size(), "127.0.0.1:9000");

  std::ifstream file(TARN_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t section = readme.find("## The backend contract");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = readme.find("```http\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find("```", start + 8);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(start + 8, end - start - 8), sent);
}

TEST_F(BackendRequest, HostHeaderKeepsAPortTheUrlNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://h:80/api", "h:80"},
      {"https://h:443/api", "h:443"},
      {"http://h/api", "h"},
      {"https://h", "h"},
      {"http://h:/api", "h"},
      {"http://user:pw@h:8080/api", "h:8080"},
      {"http://[::1]:80/api", "[::1]:80"},
      {"http://[::1]/api", "[::1]"},
      {"http://Back.Example:9000", "Back.Example:9000"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostHeader(url), host) << url;
  EXPECT_EQ(HostHeader("http://h h/"), std::nullopt);

  // On the wire, once, from the URL.
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200); });
  Server = "http://localhost:" + std::to_string(backend.Port()) + "/";
  EXPECT_EQ(Call("n", "t", "k").err, std::nullopt);
  ASSERT_EQ(backend.Requests().size(), 1u);
  const auto headers = backend.Requests()[0].headers;
  EXPECT_EQ(headers.at(0), std::make_pair(std::string("Host"), "localhost:" + std::to_string(backend.Port())));
  EXPECT_EQ(std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; }), 1);
}

TEST_F(BackendRequest, TargetIsServerTextFollowedByThePath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "/api/nservice/WebSocketService"},
      {"/", "//api/nservice/WebSocketService"},
      {"/base", "/base/api/nservice/WebSocketService"},
      {"/a/../b", "/a/../b/api/nservice/WebSocketService"},
  };
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200); });
  for (const auto& [suffix, target] : cases) {
    Server = backend.Url() + suffix;
    EXPECT_EQ(Call("n", "t", "k").err, std::nullopt) << suffix;
  }
  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].second);
}

TEST_F(BackendRequest, FormEncodesEveryByteByTheRule) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const std::vector<Case> cases{
      {"a b&\xC3\xA9", "a+b%26%C3%A9"},
      {"x=y+z%", "x%3Dy%2Bz%25"},
      {"/;*?#", "%2F%3B%2A%3F%23"},
      {"-._~AZaz09", "-._~AZaz09"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200); });
  Server = backend.Url();
  for (const Case& c : cases) {
    KEY = c.value;
    EXPECT_EQ(Call(c.value, c.value, c.value).err, std::nullopt);
  }
  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& e = cases[i].encoded;
    std::vector<std::string> pairs;
    std::string_view body = reqs[i].body;
    for (std::size_t amp; (amp = body.find('&')) != std::string_view::npos; body.remove_prefix(amp + 1)) {
      pairs.emplace_back(body.substr(0, amp));
    }
    pairs.emplace_back(body);
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::string>{"key=" + e, "name=" + e, "time=" + e, "token=" + e}))
        << "raw body: " << reqs[i].body;
  }
}

TEST_F(BackendRequest, UserInformationGoesOutAsBasicAuthorization) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"user:secret@", "Basic dXNlcjpzZWNyZXQ="},
      {"user:p%40ss@", "Basic dXNlcjpwQHNz"},
      // the user information ends at the last "@", the user name at the first ":"
      {"user:p@ss@", "Basic dXNlcjpwQHNz"},
      {"a@b:c@d:@", "Basic YUBiOmNAZDo="},
      {"user@", "Basic dXNlcjo="},
      {"", ""},
  };
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200); });
  for (const auto& [userinfo, auth] : cases) {
    Server = "http://" + userinfo + "127.0.0.1:" + std::to_string(backend.Port());
    EXPECT_EQ(Call("n", "t", "k").err, std::nullopt);
  }
  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("Authorization"), cases[i].second) << cases[i].first;
    EXPECT_EQ(reqs[i].headers.size(), cases[i].second.empty() ? 6u : 7u);
    EXPECT_EQ(reqs[i].target, kPath) << cases[i].first;
    EXPECT_EQ(reqs[i].Header("Host"), "127.0.0.1:" + std::to_string(backend.Port())) << cases[i].first;
  }
}

TEST_F(BackendRequest, StatusDecidesTheOutcome) {
  struct Case {
    std::string raw;
    std::optional<std::string> err;
    std::string body;
  };
  const std::vector<Case> cases{
      {HttpReply(200, "ok").raw, std::nullopt, "ok"},
      {HttpReply(200).raw, std::nullopt, ""},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", std::nullopt, ""},
      {HttpReply(299, "x").raw, std::nullopt, "x"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + HttpReply(200, "late").raw, std::nullopt, "late"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\n", "Response Code 101", ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nother protocol", "Response Code 101", ""},
      {HttpReply(301, "moved", "Location: /elsewhere\r\n").raw, "Response Code 30X", ""},
      {HttpReply(302, "", "Location: /elsewhere\r\n").raw, "Response Code 30X", ""},
      {HttpReply(399).raw, "Response Code 30X", ""},
      {HttpReply(400, "bad").raw, "Response Code 40X", ""},
      {HttpReply(404).raw, "Response Code 40X", ""},
      {HttpReply(499).raw, "Response Code 40X", ""},
      {HttpReply(500, "oops").raw, "Response Code 50X", ""},
      {HttpReply(599).raw, "Response Code 50X", ""},
      {HttpReply(600).raw, "Response Code 600", ""},
      {"HTTP/1.1 199 Interim\r\n\r\n" + HttpReply(200, "final").raw, std::nullopt, "final"},
  };
  for (const Case& c : cases) {
    FakeBackend backend([&c](const RecordedRequest&) { return FakeReply{c.raw}; });
    Server = backend.Url();
    RespResult r = Call("n", "t", "k");
    EXPECT_EQ(r.err, c.err) << c.raw;
    EXPECT_EQ(r.body, c.body) << c.raw;
    // A redirect is an answer, never followed.
    EXPECT_EQ(backend.Requests().size(), 1u) << c.raw;
  }
}

TEST_F(BackendRequest, OnlyGzipIsDecodedEveryOtherBodyComesBackByteForByte) {
  const std::string latin1("caf\xE9 \xFF\xFE\x80 \x00 end", 15);
  const std::string json = "{\"status\":\"success\",\"msg\":\"h:1\"}";
  const std::vector<std::pair<FakeReply, std::string>> cases{
      {HttpReply(200, Gzip(json), "Content-Encoding: gzip\r\n"), json},
      {HttpReply(200, Gzip(json), "Content-Encoding: GZip \r\n"), json},
      // Members one after another read as one body.
      {HttpReply(200, Gzip("{\"status\":") + Gzip("\"success\"}"), "Content-Encoding: gzip\r\n"),
       "{\"status\":\"success\"}"},
      {HttpReply(200, "", "Content-Encoding: gzip\r\n"), ""},
      // Decoded output far larger than what arrived, up to the cap.
      {HttpReply(200, Gzip(std::string(1'000'000, 'x') + "end"), "Content-Encoding: gzip\r\n"),
       std::string(1'000'000, 'x') + "end"},
      // The first Content-Encoding counts, and only the exact coding.
      {HttpReply(200, Gzip(json), "Content-Encoding: gzip\r\nContent-Encoding: foo\r\n"), json},
      {HttpReply(200, Deflate(json), "Content-Encoding: deflate\r\n"), Deflate(json)},
      {HttpReply(200, Gzip(json), "Content-Encoding: x-gzip\r\n"), Gzip(json)},
      {HttpReply(200, Gzip(json), "Content-Encoding: gzip, identity\r\n"), Gzip(json)},
      {HttpReply(200, json, "Content-Encoding: foo\r\n"), json},
      // An interim head's coding is not the reply's.
      {FakeReply{"HTTP/1.1 103 Early Hints\r\nContent-Encoding: gzip\r\n\r\n" + HttpReply(200, json).raw}, json},
      {HttpReply(200, latin1, "Content-Type: text/plain; charset=iso-8859-1\r\n"), latin1},
      {FakeReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread to the end"}, "read to the end"},
  };
  for (const auto& [reply, body] : cases) {
    FakeBackend backend([&reply](const RecordedRequest&) { return reply; });
    Server = backend.Url();
    RespResult r = Call("n", "t", "k");
    EXPECT_EQ(r.err, std::nullopt);
    EXPECT_EQ(r.body, body);
  }
}

TEST_F(BackendRequest, ServerWithoutHttpSchemeFailsWithNothingSent) {
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200); });
  const std::string hostport = "127.0.0.1:" + std::to_string(backend.Port());
  const std::vector<std::pair<std::string, std::string>> cases{
      {hostport, "invalid URL: "},
      {"localhost:" + std::to_string(backend.Port()), "unsupported protocol scheme \"localhost\""},
      {"", "unsupported protocol scheme \"\""},
      {"ftp://" + hostport, "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& [server, cause] : cases) {
    Server = server;
    RespResult r = Call("n", "t", "k");
    const std::string prefix = "Post \"" + server + std::string(kPath) + "\": " + cause;
    ASSERT_TRUE(r.err) << server;
    EXPECT_EQ(r.err->substr(0, prefix.size()), prefix);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(backend.Accepted(), 0u);
}

TEST_F(BackendRequest, TransportFailureNamesTheUrlWithThePasswordMasked) {
  const std::string port = std::to_string(ClosedPort());
  Server = "http://user:secret@127.0.0.1:" + port;
  RespResult r = Call("n", "t", "k");
  ASSERT_TRUE(r.err);
  const std::string prefix = "Post \"http://user:***@127.0.0.1:" + port + std::string(kPath) + "\": ";
  EXPECT_EQ(r.err->substr(0, prefix.size()), prefix) << *r.err;
  EXPECT_GT(r.err->size(), prefix.size());
  EXPECT_EQ(r.err->find("secret"), std::string::npos);
}

TEST_F(BackendRequest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200, "direct"); });
  Server = backend.Url();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(var, proxy.c_str(), 1);
  RespResult r = Call("n", "t", "k");
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(var);
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.body, "direct");
}

TEST_F(BackendRequest, TimeBoundCoversWaitingAndReading) {
  const RespOptions opts{200ms, RespOptions{}.max_body};
  // Silent backend: the failure comes before the reply's head.
  {
    FakeBackend backend([](const RecordedRequest&) { return FakeReply{"", 0ms, true}; });
    Server = backend.Url();
    const auto start = std::chrono::steady_clock::now();
    RespResult r = Call("n", "t", "k", opts);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.err);
    const std::string prefix = "Post \"" + Server + std::string(kPath) + "\": ";
    EXPECT_EQ(r.err->substr(0, prefix.size()), prefix) << *r.err;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 3s);
  }
  // Head in, body stalls: the reader's message alone.
  {
    FakeBackend backend([](const RecordedRequest&) {
      return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, true};
    });
    Server = backend.Url();
    RespResult r = Call("n", "t", "k", opts);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->rfind("Post ", 0), 0u) << *r.err;
    EXPECT_FALSE(r.err->empty());
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(BackendRequest, BodyFailuresCarryTheReadersMessageAlone) {
  const std::vector<std::pair<FakeReply, std::string>> cases{
      // Closed before the declared length arrived.
      {FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"}, ""},
      {HttpReply(200, "not gzip at all", "Content-Encoding: gzip\r\n"), ""},
      {HttpReply(200, Gzip("{}").substr(0, 12), "Content-Encoding: gzip\r\n"), "unexpected EOF"},
      {HttpReply(200, Gzip("{}") + "junk", "Content-Encoding: gzip\r\n"), ""},
  };
  for (const auto& [reply, message] : cases) {
    FakeBackend backend([&reply](const RecordedRequest&) { return reply; });
    Server = backend.Url();
    RespResult r = Call("n", "t", "k");
    ASSERT_TRUE(r.err) << reply.raw;
    EXPECT_FALSE(r.err->empty());
    if (!message.empty()) {
      EXPECT_EQ(*r.err, message);
    }
    EXPECT_NE(r.err->rfind("Post ", 0), 0u) << *r.err;
  }
}

TEST_F(BackendRequest, BodyOverTheCapFailsTheCall) {
  const std::size_t mib = std::size_t{1} << 20;
  struct Case {
    FakeReply reply;
    std::optional<std::string> err;
  };
  const std::vector<Case> cases{
      {HttpReply(200, std::string(mib, 'a')), std::nullopt},
      {HttpReply(200, std::string(mib + 1, 'a')), "response body larger than 1048576 bytes"},
      // Small on the wire, too large once decoded.
      {HttpReply(200, Gzip(std::string(4 * mib, '0')), "Content-Encoding: gzip\r\n"),
       "response body larger than 1048576 bytes"},
      {HttpReply(500, std::string(mib + 1, 'a')), "response body larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    FakeBackend backend([&c](const RecordedRequest&) { return c.reply; });
    Server = backend.Url();
    RespResult r = Call("n", "t", "k");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.body.size(), c.err ? 0 : mib);
  }
  // The cap is an option; tests and the service share one code path.
  FakeBackend backend([](const RecordedRequest&) { return HttpReply(200, "0123456789"); });
  Server = backend.Url();
  EXPECT_EQ(Call("n", "t", "k", {10s, 10}).body, "0123456789");
  EXPECT_EQ(Call("n", "t", "k", {10s, 9}).err, "response body larger than 9 bytes");
}

TEST_F(BackendRequest, CancellationAbandonsTheCall) {
  FakeBackend backend([](const RecordedRequest&) { return FakeReply{"", 0ms, true}; });
  Server = backend.Url();
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  std::optional<RespResult> out;
  BackendClient client(Server, KEY);
  client.AsyncResp("n", "t", "k",
                   boost::asio::bind_cancellation_slot(
                       cancel.slot(), boost::asio::bind_executor(ctx, [&](RespResult r) { out = std::move(r); })));
  boost::asio::steady_timer t(ctx, 100ms);
  t.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  ctx.run_for(5s);
  ASSERT_TRUE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(out->err, "Post \"" + Server + std::string(kPath) + "\": operation canceled");
}

// Runs `calls` calls on one client at once; their results in order of asking.
std::vector<RespResult> CallAtOnce(BackendClient& client, std::size_t calls, std::size_t* peak_in_flight = nullptr,
                                   std::size_t* peak_waiting = nullptr) {
  boost::asio::io_context ctx;
  std::vector<std::optional<RespResult>> out(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    client.AsyncResp("n" + std::to_string(i), "t", "k",
                     boost::asio::bind_executor(ctx, [&out, i](RespResult r) { out[i] = std::move(r); }));
  }
  // The client's figures, sampled while the calls run.
  boost::asio::steady_timer sample(ctx);
  std::function<void()> arm = [&] {
    if (peak_in_flight) *peak_in_flight = std::max(*peak_in_flight, client.InFlight());
    if (peak_waiting) *peak_waiting = std::max(*peak_waiting, client.Waiting());
    if (std::all_of(out.begin(), out.end(), [](const auto& r) { return r.has_value(); })) return;
    sample.expires_after(2ms);
    sample.async_wait([&](boost::system::error_code) { arm(); });
  };
  arm();
  ctx.run_for(15s);
  std::vector<RespResult> results;
  for (auto& r : out) {
    EXPECT_TRUE(r) << "a call did not complete in time";
    results.push_back(r.value_or(RespResult{}));
  }
  return results;
}

TEST_F(BackendRequest, CallsBeyondTheBoundWaitTheirTurn) {
  FakeBackend backend([](const RecordedRequest& req) {
    FakeReply reply = HttpReply(200, req.body);
    reply.delay = 50ms;
    return reply;
  });
  Server = backend.Url();
  RespOptions opts;
  opts.max_in_flight = 4;
  BackendClient client(Server, KEY, opts);
  std::size_t peak_in_flight = 0;
  std::size_t peak_waiting = 0;
  const auto results = CallAtOnce(client, 16, &peak_in_flight, &peak_waiting);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].err, std::nullopt);
    EXPECT_NE(results[i].body.find("name=n" + std::to_string(i) + "&"), std::string::npos) << results[i].body;
  }
  EXPECT_EQ(backend.PeakInFlight(), 4u);
  EXPECT_EQ(backend.Accepted(), 16u);
  EXPECT_EQ(peak_in_flight, 4u);
  EXPECT_GT(peak_waiting, 0u);
  EXPECT_EQ(client.InFlight(), 0u);
  EXPECT_EQ(client.Waiting(), 0u);
}

TEST_F(BackendRequest, TimeBoundCountsFromAskingAlsoWhileWaiting) {
  // A backend that never answers holds both places until the bound.
  FakeBackend backend([](const RecordedRequest&) { return FakeReply{"", 0ms, true}; });
  Server = backend.Url();
  // a bound counted from getting a place would end the two late calls that
  // got one at 1.5 bounds from asking; a loaded machine gets most of the
  // time in between (half a 300 ms bound was not enough)
  constexpr auto kBound = 1000ms;
  RespOptions opts;
  opts.timeout = kBound;
  opts.max_in_flight = 2;
  BackendClient client(Server, KEY, opts);
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    Clock::time_point asked;
    Clock::time_point done;
    std::optional<RespResult> result;
  };
  std::vector<Outcome> calls(6);
  boost::asio::io_context ctx;
  auto ask = [&](std::size_t i) {
    calls[i].asked = Clock::now();
    client.AsyncResp("n", "t", "k", boost::asio::bind_executor(ctx, [&calls, i](RespResult r) {
                       calls[i].done = Clock::now();
                       calls[i].result = std::move(r);
                     }));
  };
  // Two take the places; four more ask halfway through their bound.
  ask(0);
  ask(1);
  boost::asio::steady_timer later(ctx, kBound / 2);
  later.async_wait([&](boost::system::error_code) {
    for (std::size_t i = 2; i < calls.size(); ++i) ask(i);
  });
  ctx.run_for(10s);

  const std::string waited =
      "Post \"" + Server + std::string(kPath) + "\": timed out waiting for a free backend connection";
  std::size_t waited_out = 0;
  for (const Outcome& c : calls) {
    ASSERT_TRUE(c.result) << "a call did not complete in time";
    ASSERT_TRUE(c.result->err);
    EXPECT_EQ(c.result->err->rfind("Post \"" + Server, 0), 0u) << *c.result->err;
    waited_out += *c.result->err == waited ? 1 : 0;
    // Each ends at its own bound from asking, not a bound after it got a place.
    EXPECT_GE(c.done - c.asked, kBound - 10ms);
    EXPECT_LT(c.done - c.asked, kBound * 29 / 20);
  }
  // Two of the later four got a place when the first two ended. The other two
  // wait until their bound, which falls with the end of the two that got in:
  // on a loaded machine a place freed at that instant may still be taken
  // (the call then ends at its bound all the same, as checked above).
  EXPECT_LE(waited_out, 2u);
  EXPECT_EQ(backend.Accepted(), calls.size() - waited_out);
}

TEST_F(BackendRequest, ClientThatStopsEndsTheCallsStillOut) {
  FakeBackend backend([](const RecordedRequest&) { return FakeReply{"", 0ms, true}; });
  Server = backend.Url();
  boost::asio::io_context ctx;
  std::vector<RespResult> out;
  {
    RespOptions opts;
    opts.max_in_flight = 1;
    BackendClient client(Server, KEY, opts);
    // One call holds the place, the other waits for it.
    for (int i = 0; i < 2; ++i)
      client.AsyncResp("n", "t", "k", boost::asio::bind_executor(ctx, [&out](RespResult r) { out.push_back(r); }));
    ctx.run_for(100ms);
    EXPECT_TRUE(out.empty());
  }
  ctx.restart();
  ctx.run_for(2s);
  ASSERT_EQ(out.size(), 2u);
  for (const RespResult& r : out)
    EXPECT_EQ(r.err, "Post \"" + Server + std::string(kPath) + "\": the backend client has stopped");
}

TEST_F(BackendRequest, ManyCallsInFlightAtOnceOnFreshConnections) {
  constexpr std::size_t kCalls = 1000;
  FakeBackend backend([](const RecordedRequest& req) { return HttpReply(200, req.body); });
  // Every reply waits until all calls have arrived, so all are out at once.
  backend.HoldRepliesUntil(kCalls, 20s);
  Server = backend.Url();

  RespOptions opts;
  opts.max_in_flight = kCalls;
  BackendClient client(Server, KEY, opts);
  boost::asio::io_context ctx;
  std::atomic<std::size_t> good{0};
  for (std::size_t i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&good, &client, i]() -> boost::asio::awaitable<void> {
          RespResult r = co_await client.Resp("n" + std::to_string(i), "t", "k");
          const std::pair<std::string, std::string> name{"name", "n" + std::to_string(i)};
          auto pairs = test::FormPairs(r.body);
          if (!r.err && std::find(pairs.begin(), pairs.end(), name) != pairs.end()) ++good;
        },
        boost::asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread second([&ctx] { ctx.run_for(30s); });
  ctx.run_for(30s);
  second.join();
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(good.load(), kCalls);
  EXPECT_EQ(backend.PeakInFlight(), kCalls);
  EXPECT_EQ(backend.Accepted(), kCalls);
  std::printf("%zu calls in flight at once, all done in %lld ms\n", kCalls,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace tarn::service
