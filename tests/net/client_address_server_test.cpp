// The HTTP server with trusted proxies in front, on real sockets: the client
// a route sees from X-Forwarded-For, and the PROXY header each connection
// must open with (from a trusted peer, whole, within the opening's time limit).
#include "net/http_server.hpp"
#include "support/raw_socket.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>
#include <thread>

namespace tarn::test {
namespace {

namespace ip = boost::asio::ip;

// A server whose one route answers with the client it was given.
class TrustedProxyServer {
 public:
  explicit TrustedProxyServer(net::ClientAddressOptions clients,
                              std::chrono::milliseconds head_timeout = std::chrono::milliseconds(300)) {
    router_.Handle("/who", [](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
      ex.response.body() = ex.request.RemoteAddr();
      co_return;
    });
    net::HttpServerOptions options;
    options.head_timeout = head_timeout;
    options.clients = std::move(clients);
    server_.emplace(ioc_, router_, options);
    EXPECT_FALSE(server_->Listen(ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(server_->executor(), server_->Serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TrustedProxyServer() {
    server_->Stop();
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->LocalPort(); }

 private:
  boost::asio::io_context ioc_;
  net::HttpRouter router_;
  std::optional<net::HttpServer> server_;
  std::thread thread_;
};

net::AddressRanges Ranges(const char* range) { return net::AddressRanges({*net::ParseAddressRange(range)}); }

std::string Who(std::uint16_t port, const std::string& before, const std::string& fields = "") {
  auto s = RawSocket::Connect(port);
  s.Send(before + "GET /who HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  auto a = ReadHttpAnswer(s);
  return a ? a->body : "<no answer>";
}

TEST(TrustedProxies, ForwardedForNamesTheClientOfEachRequest) {
  net::ClientAddressOptions clients;
  int rejected = 0;
  std::mutex mu;
  clients.trusted = Ranges("127.0.0.0/8");
  clients.forwarded_rejected = [&] {
    std::lock_guard lk(mu);
    ++rejected;
  };
  TrustedProxyServer server(clients);
  EXPECT_EQ(Who(server.port(), "", "X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n"), "203.0.113.7");
  EXPECT_EQ(Who(server.port(), "", "X-Forwarded-For: 2001:db8::7\r\n"), "[2001:db8::7]");
  EXPECT_TRUE(Who(server.port(), "").starts_with("127.0.0.1:"));
  EXPECT_TRUE(Who(server.port(), "", "X-Forwarded-For: not-an-address\r\n").starts_with("127.0.0.1:"));
  std::lock_guard lk(mu);
  EXPECT_EQ(rejected, 1);
}

TEST(TrustedProxies, ForwardedForFromAnUntrustedPeerIsIgnored) {
  net::ClientAddressOptions clients;
  clients.trusted = Ranges("10.0.0.0/8");
  TrustedProxyServer server(clients);
  EXPECT_TRUE(Who(server.port(), "", "X-Forwarded-For: 203.0.113.7\r\n").starts_with("127.0.0.1:"));
}

TEST(TrustedProxies, ProxyHeaderOpensEachConnection) {
  net::ClientAddressOptions clients;
  clients.trusted = Ranges("127.0.0.1/32");
  clients.proxy_protocol = true;
  TrustedProxyServer server(clients);
  const std::string v2_local{"\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16};
  EXPECT_EQ(Who(server.port(), "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n"), "192.0.2.1:56324");
  EXPECT_EQ(Who(server.port(), "PROXY TCP6 2001:db8::1 2001:db8::2 8080 443\r\n"), "[2001:db8::1]:8080");
  // a health check keeps the proxy's own address
  EXPECT_TRUE(Who(server.port(), v2_local).starts_with("127.0.0.1:"));
  // X-Forwarded-For after the header is read against the client it named, which is not trusted
  EXPECT_EQ(Who(server.port(), "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", "X-Forwarded-For: 203.0.113.7\r\n"),
            "192.0.2.1:56324");
  // no header, a bad one, or one that never ends: closed without an answer
  for (const std::string& start : {std::string("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"),
                                   std::string("PROXY TCP4 1.2.3.4 1.2.3.4 1 99999\r\n"), std::string("PROXY TCP4 ")}) {
    auto s = RawSocket::Connect(server.port());
    s.Send(start);
    std::string got;
    EXPECT_TRUE(s.ReadToClose(got, std::chrono::milliseconds(3000))) << start;
    EXPECT_EQ(got, "") << start;
  }
}

// Opening the connection (the PROXY header) and the first request head are two
// phases with a time limit each: a slow header does not shorten the head's.
TEST(TrustedProxies, HeaderAndFirstHeadEachHaveTheirOwnTimeLimit) {
  using std::chrono::milliseconds;
  net::ClientAddressOptions clients;
  clients.trusted = Ranges("127.0.0.1/32");
  clients.proxy_protocol = true;
  TrustedProxyServer server(clients, milliseconds(600));
  auto s = RawSocket::Connect(server.port());
  // two thirds of the limit each: together past it, each within it with room for a busy machine
  std::this_thread::sleep_for(milliseconds(400));
  s.Send("PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n");
  std::this_thread::sleep_for(milliseconds(400));
  s.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = ReadHttpAnswer(s);
  ASSERT_TRUE(a) << "closed: the header's time was counted against the head";
  EXPECT_EQ(a->body, "192.0.2.1:56324");
}

TEST(TrustedProxies, ProxyHeaderFromAnUntrustedPeerIsClosedUnanswered) {
  net::ClientAddressOptions clients;
  clients.trusted = Ranges("10.0.0.0/8");
  clients.proxy_protocol = true;
  TrustedProxyServer server(clients);
  auto s = RawSocket::Connect(server.port());
  s.Send("PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\nGET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(s.ReadToClose(got, std::chrono::milliseconds(3000)));
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace tarn::test
