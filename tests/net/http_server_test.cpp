// The HTTP server and router on a real socket: routing, canonical-path
// redirects, the head limit, keep-alive, and the hand-over of a connection.
#include "net/http_server.hpp"
#include "net/http_router.hpp"
#include "support/raw_socket.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

namespace tarn::test {
namespace {

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/websockify", [this](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
      ++hits_;
      last_target_ = std::string(ex.request.head.target());
      if (ex.request.head.target().find("take") != std::string_view::npos) {
        auto conn = ex.TakeOver();
        const std::string reply = "raw:" + conn.leftover;
        co_await boost::asio::async_write(conn.socket, boost::asio::buffer(reply), boost::asio::use_awaitable);
        co_return;
      }
      ex.response.body() = "hit";
      co_return;
    });
    ASSERT_FALSE(server_.Listen(0));
    boost::asio::co_spawn(server_.executor(), server_.Serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    server_.Stop();
    ioc_.stop();
    thread_.join();
  }

  std::optional<HttpAnswer> Ask(const std::string& request) {
    auto s = RawSocket::Connect(server_.LocalPort());
    s.Send(request);
    return ReadHttpAnswer(s);
  }

  boost::asio::io_context ioc_;
  net::HttpRouter router_;
  net::HttpServer server_{ioc_, router_};
  std::thread thread_;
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
  auto s = RawSocket::Connect(server_.LocalPort());
  for (int i = 0; i < 3; ++i) {
    s.Send("GET /websockify?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = ReadHttpAnswer(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hit");
  }
  EXPECT_EQ(last_target_, "/websockify?n=2");
}

TEST_F(HttpServerTest, HeadOverOneMebibyteGets431AndClose) {
  auto s = RawSocket::Connect(server_.LocalPort());
  std::string req = "GET /websockify HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  s.Send(req);
  auto a = ReadHttpAnswer(s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_EQ(hits_, 0);
  EXPECT_TRUE(s.WaitClosed());
}

TEST_F(HttpServerTest, HandOverKeepsBytesReadPastTheHead) {
  auto s = RawSocket::Connect(server_.LocalPort());
  s.Send("GET /websockify?take HTTP/1.1\r\nHost: h\r\n\r\nextra bytes");
  std::string got;
  EXPECT_TRUE(s.ReadToClose(got));
  EXPECT_EQ(got, "raw:extra bytes");
}

TEST_F(HttpServerTest, MalformedRequestGets400) {
  auto a = Ask("NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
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

TEST(CleanPath, MatchesTheCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},   {"/", "/"},        {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"a", "/a"}, {"/a/b/..", "/a"}, {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(net::CleanPath(in), want) << in;
}

}  // namespace
}  // namespace tarn::test
