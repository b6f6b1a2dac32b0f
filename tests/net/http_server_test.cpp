// The HTTP server and router on a real socket: routing, canonical-path
// redirects, the head limit, keep-alive, the hand-over of a connection, the
// head's time limit, and heads and handlers that would otherwise end the process.
#include "net/http_server.hpp"
#include "net/http_head_parser.hpp"
#include "net/http_router.hpp"
#include "support/raw_socket.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

// the head time limit of HttpServerHeadTime; its waits are fractions of it
constexpr std::chrono::milliseconds kHeadLimit{400};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/websockify", [this](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
      ++hits_;
      last_target_ = std::string(ex.request.head.target());
      const std::string_view target = ex.request.head.target();
      if (target.find("throw") != std::string_view::npos) throw std::runtime_error("handler failed");
      if (target.find("take") != std::string_view::npos) {
        auto conn = ex.TakeOver();
        // "slow": a handed-over connection idles past the head time limit
        if (target.find("slow") != std::string_view::npos) {
          boost::asio::steady_timer t(conn.transport.get_executor(), 2 * kHeadLimit);
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        const std::string reply = "raw:" + conn.leftover;
        co_await boost::asio::async_write(conn.transport, boost::asio::buffer(reply), boost::asio::use_awaitable);
        co_return;
      }
      ex.response.body() = "hit";
      co_return;
    });
    server_.emplace(ioc_, router_, options_);
    server_->SetAcceptLog([this](const std::string& line) {
      std::lock_guard lk(log_mu_);
      log_.push_back(line);
    });
    ASSERT_FALSE(server_->Listen(0));
    boost::asio::co_spawn(server_->executor(), server_->Serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    server_->Stop();
    ioc_.stop();
    thread_.join();
  }

  // The answer, waited for up to the server's own head time limit: a head
  // near 1 MiB took over 3 s under ThreadSanitizer on a loaded machine.
  std::optional<HttpAnswer> Ask(const std::string& request) {
    auto s = RawSocket::Connect(server_->LocalPort());
    s.Send(request);
    return ReadHttpAnswer(s, std::chrono::milliseconds(10000));
  }

  std::vector<std::string> Logged() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  net::HttpServerOptions options_;
  boost::asio::io_context ioc_;
  net::HttpRouter router_;
  std::optional<net::HttpServer> server_;
  std::thread thread_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::atomic<int> hits_{0};
  std::string last_target_;
};

TEST_F(HttpServerTest, RoutesExactPathsAndRedirectsOtherForms) {
  const struct {
    std::string target;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"/websockify?token=x", 200, "hit", ""},
      {"/websockify/", 404, "404 page not found\n", ""},
      {"/", 404, "404 page not found\n", ""},
      {"/other", 404, "404 page not found\n", ""},
      {"//websockify?a=1&b=2", 301, "<a href=\"/websockify?a=1&amp;b=2\">Moved Permanently</a>.\n\n",
       "/websockify?a=1&b=2"},
      {"/x/../websockify", 301, "<a href=\"/websockify\">Moved Permanently</a>.\n\n", "/websockify"},
      {"/./websockify", 301, "<a href=\"/websockify\">Moved Permanently</a>.\n\n", "/websockify"},
  };
  for (const auto& c : cases) {
    auto a = Ask("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
    EXPECT_EQ(a->body, c.body) << c.target;
    if (c.status == 404) {
      EXPECT_TRUE(a->HasHeader("Content-Type: text/plain; charset=utf-8"));
    }
    if (!c.location.empty()) {
      EXPECT_TRUE(a->HasHeader("Location: " + c.location)) << a->head;
    }
  }
}

TEST_F(HttpServerTest, AnyMethodReachesTheRoute) {
  for (const char* method : {"GET", "POST", "DELETE", "OPTIONS"}) {
    auto a = Ask(std::string(method) + " /websockify HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hit") << method;
  }
  EXPECT_EQ(hits_, 4);
}

TEST_F(HttpServerTest, KeepsTheConnectionBetweenRequests) {
  auto s = RawSocket::Connect(server_->LocalPort());
  for (int i = 0; i < 3; ++i) {
    s.Send("GET /websockify?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = ReadHttpAnswer(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hit");
  }
  EXPECT_EQ(last_target_, "/websockify?n=2");
}

TEST_F(HttpServerTest, HeadOverOneMebibyteGets431AndClose) {
  auto s = RawSocket::Connect(server_->LocalPort());
  std::string req = "GET /websockify HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  s.Send(req);
  auto a = ReadHttpAnswer(s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_EQ(hits_, 0);
  EXPECT_TRUE(s.WaitClosed());
}

TEST_F(HttpServerTest, HandOverKeepsBytesReadPastTheHead) {
  auto s = RawSocket::Connect(server_->LocalPort());
  s.Send("GET /websockify?take HTTP/1.1\r\nHost: h\r\n\r\nextra bytes");
  std::string got;
  EXPECT_TRUE(s.ReadToClose(got));
  EXPECT_EQ(got, "raw:extra bytes");
}

TEST_F(HttpServerTest, MalformedRequestGets400) {
  auto a = Ask("NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "400 Bad Request");
}

// Heads within the 1 MiB limit whatever the size of one field: a field the
// head's field store cannot hold is refused like an oversized head, and the
// server goes on serving.
TEST_F(HttpServerTest, OneFieldOfAnySizeWithinTheHeadLimitNeverEndsTheServer) {
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const struct {
    const char* what;
    std::string target;
    std::string fields;
    int status;
  } cases[] = {
      {"value at the field store's limit", "/websockify", "X-Long: " + std::string(net::kMaxFieldBytes, 'v') + "\r\n",
       200},
      {"many fields near the limit", "/websockify",
       [] {
         std::string f;
         for (int i = 0; i < 14; ++i) f += "X-F" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
         return f;
       }(),
       200},
      {"value one byte over", "/websockify", "X-Long: " + std::string(net::kMaxFieldBytes + 1, 'v') + "\r\n", 431},
      {"value of 900 KB", "/websockify", "X-Long: " + std::string(900000, 'v') + "\r\n", 431},
      {"name of 70 KB", "/websockify", std::string(70000, 'n') + ": v\r\n", 431},
      {"upgrade with a 200 KB cookie", "/websockify", upgrade + "Cookie: " + std::string(200000, 'c') + "\r\n", 431},
      {"target of 900 KB", "/websockify?token=" + std::string(900000, 't'), "", 200},
      {"redirect of 70 KB", "//" + std::string(70000, 'r'), "", 431},
  };
  for (const auto& c : cases) {
    auto a = Ask("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    // refused by the server or by the router, the answer is the same
    if (c.status == 431) {
      EXPECT_EQ(a->body, "431 Request Header Fields Too Large") << c.what;
      EXPECT_TRUE(a->HasHeader("Connection: close")) << c.what;
    }
    auto after = Ask("GET /websockify HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(after) << "server gone after: " << c.what;
    EXPECT_EQ(after->body, "hit");
  }
}

// The server reads no request bodies, so a declared one never changes where
// the request goes.
TEST_F(HttpServerTest, DeclaredBodyDoesNotChangeRouting) {
  auto other = Ask("GET /other HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto s = RawSocket::Connect(server_->LocalPort());
  s.Send("GET /websockify?take HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\nbody");
  std::string got;
  EXPECT_TRUE(s.ReadToClose(got));
  EXPECT_EQ(got, "raw:body");
}

TEST_F(HttpServerTest, ErrorInAHandlerEndsThatConnectionAloneWithOneLine) {
  auto s = RawSocket::Connect(server_->LocalPort());
  s.Send("GET /websockify?throw HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  EXPECT_TRUE(s.ReadToClose(got));
  EXPECT_EQ(got, "");
  auto a = Ask("GET /websockify HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hit");
  const auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: connection from 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" ended by an error: handler failed"), std::string::npos) << lines[0];
}

class HttpServerHeadTime : public HttpServerTest {
 protected:
  HttpServerHeadTime() { options_.head_timeout = kHeadLimit; }
};

// A connection that does not deliver a whole head in time is closed without
// an answer; one that does is served, and a handed-over one is left alone.
TEST_F(HttpServerHeadTime, UnfinishedHeadsAreClosedWithoutAnAnswer) {
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::string first;  // sent at once
  } cases[] = {
      {"nothing sent", ""},
      {"part of a request line", "GET /webso"},
      {"head without its blank line", "GET /websockify HTTP/1.1\r\nHost: h\r\n"},
  };
  for (const auto& c : cases) {
    auto s = RawSocket::Connect(server_->LocalPort());
    if (!c.first.empty()) s.Send(c.first);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_TRUE(s.ReadToClose(got, kHeadLimit + milliseconds(5000))) << c.what;
    EXPECT_EQ(got, "") << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHeadLimit - milliseconds(10)) << c.what;
  }

  // kept alive: the time counts again from the previous response (three
  // pauses of half the limit outlast it; half is left for a busy machine,
  // where 40 ms was not enough)
  auto s = RawSocket::Connect(server_->LocalPort());
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(kHeadLimit / 2);
    s.Send("GET /websockify HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = ReadHttpAnswer(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hit");
  }
  std::string rest;
  EXPECT_TRUE(s.ReadToClose(rest, kHeadLimit + milliseconds(5000)));
  EXPECT_EQ(rest, "");

  // a handed-over connection outlives the head's time limit
  auto taken = RawSocket::Connect(server_->LocalPort());
  taken.Send("GET /websockify?take-slow HTTP/1.1\r\nHost: h\r\n\r\nx");
  std::string got;
  EXPECT_TRUE(taken.ReadToClose(got, 2 * kHeadLimit + milliseconds(5000)));
  EXPECT_EQ(got, "raw:x");
  EXPECT_TRUE(Logged().empty());
}

TEST(HttpServerListen, PortInUseSaysWhy) {
  boost::asio::io_context ioc;
  net::HttpRouter router;
  net::HttpServer first(ioc, router), second(ioc, router);
  ASSERT_FALSE(first.Listen(0));
  const auto port = first.LocalPort();
  auto err = second.Listen(port);
  EXPECT_EQ(err.text(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

// Why accepting ended names the address the listener holds.
TEST(HttpServerListen, AcceptErrorNamesTheListenersAddress) {
  for (const char* host : {"", "127.0.0.1", "::1"}) {
    boost::asio::io_context ioc;
    net::HttpRouter router;
    net::HttpServer server(ioc, router);
    const bool any = *host == '\0';
    const auto addr = any ? boost::asio::ip::address{} : boost::asio::ip::make_address(host);
    if (auto err = any ? server.Listen(0) : server.Listen(addr, 0)) {
      ASSERT_TRUE(addr.is_v6()) << err.text();  // a host without IPv6 loopback skips that case alone
      continue;
    }
    const auto port = server.LocalPort();
    const std::string want =
        "accept tcp " + (any ? "[::]:" + std::to_string(port) : net::FormatEndpoint({addr, port})) + ": ";
    std::string ended;
    boost::asio::co_spawn(
        server.executor(), [&]() -> boost::asio::awaitable<void> { ended = (co_await server.Serve()).text(); },
        boost::asio::detached);
    server.Stop();
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_EQ(ended.substr(0, want.size()), want) << host;
  }
}

TEST(CleanPath, MatchesTheCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},   {"/", "/"},        {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"a", "/a"}, {"/a/b/..", "/a"}, {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(net::CleanPath(in), want) << in;
}

}  // namespace
}  // namespace tarn::test
