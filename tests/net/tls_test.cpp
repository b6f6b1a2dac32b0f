// The TLS pieces of net/: loading a pair (and why one does not load), the
// handshake's rules, the reload that new handshakes see while open
// connections go on, and byte-exact streaming over non-blocking sockets.
#include "net/tls_server_context.hpp"
#include "net/tls_session.hpp"
#include "net/transport.hpp"
#include "support/raw_socket.hpp"
#include "support/test_certs.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

namespace tarn::net {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::TempDir;
using test::TestCa;
using test::TlsClient;
using test::TlsClientOptions;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// OpenSSL writes with write(2): a peer gone raises SIGPIPE, which the service ignores as here
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct PairFiles {
  std::string cert;
  std::string key;
};

PairFiles WritePair(const TempDir& dir, const std::string& stem, const test::PemPair& p) {
  return {dir.Write(stem + ".crt", p.certificate), dir.Write(stem + ".key", p.private_key)};
}

TEST(TlsServerContextLoad, RefusesWhatCannotServe) {
  TempDir dir;
  TestCa ca;
  const auto good = ca.Issue({"localhost"});
  const auto other = ca.Issue({"localhost"});
  const auto expired = ca.Issue({"localhost"}, false, -48h, -24h);
  const auto chained = ca.Issue({"localhost"}, false, -1h, 24h, true);
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool key_failed;
    std::string error_has;  // empty: loads
  };
  const Case cases[] = {
      {"good pair", dir.Write("g.crt", good.certificate), dir.Write("g.key", good.private_key), false, ""},
      {"chain after the leaf", dir.Write("c.crt", chained.certificate), dir.Write("c.key", chained.private_key), false,
       ""},
      {"empty key file", dir.Write("g1.crt", good.certificate), dir.Write("empty.key", ""), true, "no PEM private key"},
      {"no certificate file", dir.Path("absent.crt"), dir.Write("g2.key", good.private_key), false,
       "open " + dir.Path("absent.crt") + ": no such file or directory"},
      {"no key file", dir.Write("g3.crt", good.certificate), dir.Path("absent.key"), true,
       "open " + dir.Path("absent.key") + ": no such file or directory"},
      {"key in the certificate's place", dir.Write("k.crt", good.private_key), dir.Write("k.key", good.private_key),
       false, "no PEM certificate in"},
      {"mismatched key", dir.Write("m.crt", good.certificate), dir.Write("m.key", other.private_key), true,
       "does not match the certificate"},
      {"expired", dir.Write("e.crt", expired.certificate), dir.Write("e.key", expired.private_key), false,
       "expired at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = TlsServerContext::Load(c.cert, c.key);
    if (c.error_has.empty()) {
      ASSERT_TRUE(loaded.context) << loaded.error;
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_NEAR(loaded.context->not_after(), now + 24 * 3600, 120);
      continue;
    }
    EXPECT_FALSE(loaded.context);
    EXPECT_EQ(loaded.key_failed, c.key_failed);
    EXPECT_NE(loaded.error.find(c.error_has), std::string::npos) << loaded.error;
  }
}

// How much of the client's first bytes the echo server reads off the socket
// before its session starts, as a PROXY header's reader does: none, a count,
// or the whole first record.
inline constexpr std::size_t kWholeFirstRecord = static_cast<std::size_t>(-1);

// A TLS echo server on loopback: handshake with the holder's current
// context, then every byte read is written back, through the Transport.
class EchoServer {
 public:
  explicit EchoServer(TlsContextHolder& holder, std::size_t read_first = 0)
      : holder_(holder), read_first_(read_first), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int failures() const { return failures_.load(); }
  std::string last_error() {
    std::lock_guard lk(mu_);
    return last_error_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, Echo(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Echo(tcp::socket sock) {
    std::string first;
    if (read_first_ != 0) {
      const bool whole = read_first_ == kWholeFirstRecord;
      first.resize(whole ? 5 : read_first_);
      auto [ec, n] = co_await asio::async_read(sock, asio::buffer(first), use_tuple);
      if (ec) co_return;
      if (whole) {
        // the record header's last two bytes are its length
        const std::size_t len = static_cast<std::uint8_t>(first[3]) << 8 | static_cast<std::uint8_t>(first[4]);
        first.resize(5 + len);
        auto [bec, bn] = co_await asio::async_read(sock, asio::buffer(first.data() + 5, len), use_tuple);
        if (bec) co_return;
      }
    }
    sock.non_blocking(true);
    auto tls = TlsSession::Server(*holder_.Current(), sock, first);
    boost::system::error_code ec;
    while (!tls->Handshake(ec)) {
      auto [wec] = co_await sock.async_wait(tls->wait_type(), use_tuple);
      if (wec) co_return;
    }
    if (ec) {
      std::lock_guard lk(mu_);
      last_error_ = ec.message();
      ++failures_;
      co_return;
    }
    Transport stream(std::move(sock), std::move(tls));
    std::vector<char> buf(5000);  // not a record's size, so reads split records
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
      if (rec) break;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), use_tuple);
      if (wec) break;
    }
    stream.Close();
  }

  TlsContextHolder& holder_;
  std::size_t read_first_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::string last_error_;
};

struct TlsFixture : ::testing::Test {
  TempDir dir;
  TestCa ca;
  PairFiles files = WritePair(dir, "served", ca.Issue({"localhost"}));
  TlsContextHolder holder{files.cert, files.key, TlsServerContext::Load(files.cert, files.key).context};
  EchoServer server{holder};

  TlsClientOptions Trusting() const {
    TlsClientOptions o;
    o.ca_pem = ca.CertificatePem();
    return o;
  }
};

TEST_F(TlsFixture, ModernVersionsOnlyWithHttp11) {
  struct Case {
    const char* name;
    int min, max;
    std::string alpn;
    bool ok;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, "http/1.1", true},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "http/1.1", true},
      {"no ALPN offered", TLS1_2_VERSION, TLS1_3_VERSION, "", true},
      {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "http/1.1", false},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "http/1.1", false},
      {"only h2 offered", TLS1_2_VERSION, TLS1_3_VERSION, "h2", false},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Trusting();
    o.min_version = c.min;
    o.max_version = c.max;
    o.alpn = c.alpn;
    TlsClient client;
    EXPECT_EQ(client.Connect(server.port(), o), c.ok) << client.error();
    if (!c.ok) {
      ++refused;
      continue;
    }
    if (!c.alpn.empty()) {
      EXPECT_EQ(client.Alpn(), "http/1.1");
    }
    client.WriteAll("ping");
    EXPECT_EQ(client.ReadExactly(4), "ping");
  }
  // the server saw each refusal as a failed handshake
  for (int i = 0; i < 200 && server.failures() < refused; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.failures(), refused);
}

TEST_F(TlsFixture, ServerOrderPicksTheSuiteUnlessTheClientPutsChachaFirst) {
  struct Case {
    const char* offered;
    const char* chosen;
  };
  const Case cases[] = {
      // OpenSSL's own client order, AES-256 first: the server's order takes AES-128
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
      // a client without AES in hardware asks for ChaCha20 first and gets it
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    auto o = Trusting();
    o.min_version = TLS1_3_VERSION;
    o.tls13_suites = c.offered;
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.port(), o)) << client.error();
    EXPECT_EQ(client.Cipher(), c.chosen);
    client.WriteAll("ping");
    EXPECT_EQ(client.ReadExactly(4), "ping");
  }
}

TEST_F(TlsFixture, PlainHttpOnTheTlsPortFailsTheHandshake) {
  auto raw = test::RawSocket::Connect(server.port());
  ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string got;
  raw.ReadToClose(got);
  // no HTTP answer: at most a TLS alert record (content type 21)
  EXPECT_TRUE(got.empty() || got[0] == 21) << got;
  for (int i = 0; i < 200 && server.failures() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.failures(), 1);
}

TEST_F(TlsFixture, ReconnectingClientResumes) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto o = Trusting();
    o.min_version = o.max_version = version;
    TlsClient first;
    ASSERT_TRUE(first.Connect(server.port(), o)) << first.error();
    // TLS 1.3 tickets come after the handshake: one round trip brings them in
    first.WriteAll("x");
    ASSERT_EQ(first.ReadExactly(1), "x");
    SSL_SESSION* session = SSL_get1_session(first.ssl());
    ASSERT_NE(session, nullptr);
    // the reload in between keeps the ticket keys
    ASSERT_TRUE(holder.Reload().context);
    o.resume = session;
    TlsClient second;
    ASSERT_TRUE(second.Connect(server.port(), o)) << second.error();
    EXPECT_EQ(SSL_session_reused(second.ssl()), 1);
    SSL_SESSION_free(session);
  }
}

TEST_F(TlsFixture, ReloadServesNewPairAndKeepsOpenConnections) {
  TlsClient before;
  ASSERT_TRUE(before.Connect(server.port(), Trusting())) << before.error();
  const std::string old_serial = before.PeerSerial();
  const auto old_after = holder.Current()->not_after();

  // a bad pair and a mismatched key leave the served pair in place
  dir.Write("served.key", "not a key");
  auto bad = holder.Reload();
  EXPECT_FALSE(bad.context);
  EXPECT_TRUE(bad.key_failed);
  const auto other = ca.Issue({"localhost"});
  dir.Write("served.key", other.private_key);
  auto mismatched = holder.Reload();
  EXPECT_FALSE(mismatched.context);
  EXPECT_NE(mismatched.error.find("does not match"), std::string::npos) << mismatched.error;
  {
    TlsClient still;
    ASSERT_TRUE(still.Connect(server.port(), Trusting())) << still.error();
    EXPECT_EQ(still.PeerSerial(), old_serial);
  }

  // a good pair (valid longer) serves the next handshake
  const auto renewed = ca.Issue({"localhost"}, false, -1h, 48h);
  WritePair(dir, "served", renewed);
  auto good = holder.Reload();
  ASSERT_TRUE(good.context) << good.error;
  EXPECT_GT(holder.Current()->not_after(), old_after + 3600);
  TlsClient after;
  ASSERT_TRUE(after.Connect(server.port(), Trusting())) << after.error();
  EXPECT_NE(after.PeerSerial(), old_serial);

  // the connection made before goes on with its own
  before.WriteAll("still here");
  EXPECT_EQ(before.ReadExactly(10), "still here");
}

TEST_F(TlsFixture, StreamIsByteExactBothWaysAcrossRecords) {
  TlsClient client;
  ASSERT_TRUE(client.Connect(server.port(), Trusting())) << client.error();
  std::mt19937 rng(7);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string back = client.Exchange(data, data.size());
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

// Bytes a PROXY header's reader took past the header are the start of the
// handshake: OpenSSL reads them, then turns to the socket for the rest,
// wherever the cut falls (inside the record header, inside the ClientHello,
// after the whole record).
TEST_F(TlsFixture, HandshakeStartsWithBytesReadBeforeIt) {
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{40}, kWholeFirstRecord}) {
    EchoServer behind(holder, cut);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(::testing::Message() << "cut " << cut << " version " << version);
      auto o = Trusting();
      o.min_version = o.max_version = version;
      TlsClient client;
      ASSERT_TRUE(client.Connect(behind.port(), o)) << client.error();
      const std::string data = "after the cut " + std::to_string(cut);
      client.WriteAll(data);
      EXPECT_EQ(client.ReadExactly(data.size()), data);
    }
    EXPECT_EQ(behind.failures(), 0) << behind.last_error();
  }
}

}  // namespace
}  // namespace tarn::net
