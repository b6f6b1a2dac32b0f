// The relay behind a TLS listener: the same relay code, byte-exact both ways
// (frames larger than one TLS record included), back-pressure through the
// TLS layer, the same refusals as on a plain listener, and handshakes that
// are refused or never finish; and behind a TCP balancer that opens each
// connection with a PROXY header before the viewer's TLS bytes.
#include "net/address_range.hpp"
#include "net/tls_server_context.hpp"
#include "support/raw_socket.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_server.hpp"
#include "support/test_certs.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

namespace tarn::test {
namespace {

// OpenSSL writes with write(2): a viewer gone raises SIGPIPE, which the service ignores as here
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::optional<Frame> ReadTlsFrame(TlsClient& c) {
  auto h = c.ReadExactly(2);
  if (h.size() != 2) return std::nullopt;
  Frame f;
  const auto b0 = static_cast<std::uint8_t>(h[0]);
  const auto b1 = static_cast<std::uint8_t>(h[1]);
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0F;
  f.masked = b1 & 0x80;
  std::uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    const std::string e = c.ReadExactly(len == 126 ? 2 : 8);
    len = 0;
    for (char ch : e) len = (len << 8) | static_cast<std::uint8_t>(ch);
  }
  f.payload = c.ReadExactly(static_cast<std::size_t>(len));
  if (f.payload.size() != len) return std::nullopt;
  return f;
}

// Binary payloads from the relay until `n` bytes have come (pings skipped).
std::string ReadPayloads(TlsClient& c, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto f = ReadTlsFrame(c);
    if (!f) break;
    if (f->opcode == 2) got += f->payload;
  }
  return got;
}

struct TlsRelay : ::testing::Test {
  TempDir dir;
  TestCa ca;
  test::PemPair pair = ca.Issue({"localhost", "127.0.0.1"});
  std::string cert = dir.Write("c.pem", pair.certificate);
  std::string key = dir.Write("k.pem", pair.private_key);
  net::TlsContextHolder holder{cert, key, net::TlsServerContext::Load(cert, key).context};
  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  RelayServer server{TestConfig(resolver.Func(), 2000ms), true,
                     net::HttpServerOptions{.head_timeout = 300ms, .tls = &holder, .clients = {}}};

  TlsClientOptions Trusting() const {
    TlsClientOptions o;
    o.ca_pem = ca.CertificatePem();
    return o;
  }

  // A viewer over TLS, upgraded, and the VNC server's side of its relay.
  std::pair<std::unique_ptr<TlsClient>, RawSocket> Admit() {
    auto viewer = std::make_unique<TlsClient>();
    if (!viewer->Connect(server.port(), Trusting())) throw std::runtime_error("handshake: " + viewer->error());
    viewer->WriteAll(UpgradeRequest("/websockify?name=a&token=t"));
    const std::string head = viewer->ReadHead();
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
    auto vnc = vnc_listener.Accept();
    if (!vnc) throw std::runtime_error("relay did not dial");
    return {std::move(viewer), std::move(*vnc)};
  }
};

TEST_F(TlsRelay, ByteExactBothWaysAcrossRecords) {
  auto [viewer, vnc] = Admit();
  // viewer to VNC: frames below, at and well above a TLS record's 16 KiB
  std::string sent;
  for (std::size_t size : {1u, 2047u, 16384u, 16385u, 40000u, 60000u}) {
    const std::string payload = Random(size, static_cast<unsigned>(size));
    viewer->WriteAll(MakeFrame(2, payload));
    sent += payload;
  }
  auto got = vnc.Read(sent.size(), 5000ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == sent);

  // VNC to viewer: 4 MiB in one go, read back as frames
  const std::string down = Random(4 << 20, 99);
  std::thread pusher([&, &vnc = vnc] { vnc.Send(down); });
  const std::string back = ReadPayloads(*viewer, down.size());
  pusher.join();
  EXPECT_EQ(back.size(), down.size());
  EXPECT_TRUE(back == down);
}

TEST_F(TlsRelay, ViewerThatStopsReadingStopsTheVncSide) {
  auto [viewer, vnc] = Admit();
  const std::string data = Random(64 << 20, 5);
  // the viewer reads nothing: the VNC side's writes must stall well short of 64 MiB
  std::size_t pushed = 0;
  auto stalled_since = std::chrono::steady_clock::now();
  const auto until = stalled_since + 15s;
  while (std::chrono::steady_clock::now() < until && pushed < data.size()) {
    const long n = vnc.TrySend(std::string_view(data).substr(pushed, 65536));
    ASSERT_GE(n, 0);
    if (n > 0) {
      pushed += static_cast<std::size_t>(n);
      stalled_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stalled_since > 500ms) {
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_LT(pushed, data.size()) << "the relay kept reading from the VNC server for a viewer that reads nothing";
  // once the viewer reads again, every byte comes, in order
  const std::string back = ReadPayloads(*viewer, pushed);
  EXPECT_EQ(back.size(), pushed);
  EXPECT_TRUE(back == data.substr(0, pushed));
}

TEST_F(TlsRelay, SameRefusalsAsPlain) {
  TlsClient client;
  ASSERT_TRUE(client.Connect(server.port(), Trusting())) << client.error();
  client.WriteAll("GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string not_found = client.ReadHead();
  EXPECT_EQ(not_found.substr(0, 12), "HTTP/1.1 404") << not_found;
  EXPECT_EQ(client.ReadExactly(std::string_view("404 page not found\n").size()), "404 page not found\n");
  // kept alive over TLS as over TCP: the next request on the same connection
  client.WriteAll("GET /websockify HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string head = client.ReadHead();
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_TRUE(client.ReadsEnd());
}

TEST_F(TlsRelay, HandshakesRefusedOrUnfinishedAreClosedAndCounted) {
  {
    auto o = Trusting();
    o.max_version = TLS1_1_VERSION;
    TlsClient old;
    EXPECT_FALSE(old.Connect(server.port(), o));
  }
  {
    auto raw = RawSocket::Connect(server.port());
    ASSERT_TRUE(raw.Send("GET /websockify HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(raw.ReadToClose(got));
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got;
  }
  {
    // a client that starts a TLS record and never finishes it is closed at the head time limit
    auto raw = RawSocket::Connect(server.port());
    ASSERT_TRUE(raw.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.WaitClosed(3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  EXPECT_TRUE(RelayServer::Eventually([&] { return holder.handshake_failures() == 3; })) << holder.handshake_failures();
  // and the listener still serves
  auto [viewer, vnc] = Admit();
  viewer->WriteAll(MakeFrame(2, "after"));
  EXPECT_EQ(vnc.Read(5).value_or(""), "after");
}

// A PROXY version 2 header: TCP over IPv4 from 192.0.2.1:56324 to 198.51.100.1:443.
const std::string kProxyV2Tcp4{
    "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"
    "\xc0\x00\x02\x01\xc6\x33\x64\x01\xdc\x04\x01\xbb",
    28};
// A PROXY version 2 LOCAL header: a balancer's health check.
const std::string kProxyV2Local{"\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16};

// The TLS listener behind a balancer at 127.0.0.1 that sends PROXY headers.
struct TlsRelayBehindProxy : TlsRelay {
  RelayServer proxied{
      TestConfig(resolver.Func(), 2000ms), true,
      net::HttpServerOptions{.head_timeout = 300ms, .tls = &holder, .clients = Clients("127.0.0.1/32")}};

  static net::ClientAddressOptions Clients(const char* trusted) {
    net::ClientAddressOptions c;
    c.trusted = net::AddressRanges({*net::ParseAddressRange(trusted)});
    c.proxy_protocol = true;
    return c;
  }
};

TEST_F(TlsRelayBehindProxy, HeaderThenHandshakeRelaysForTheNamedClient) {
  struct Case {
    const char* name;
    std::string header;
    std::size_t hello_with_header;  // bytes of the ClientHello in the header's write
    int version;
    std::string source;  // the close line's source= begins so
  };
  const Case cases[] = {
      {"v1, hello in the same write", "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", std::string::npos,
       TLS1_3_VERSION, "source=192.0.2.1:56324,"},
      {"v1 IPv6, hello in a later write", "PROXY TCP6 2001:db8::1 2001:db8::2 8080 443\r\n", 0, TLS1_3_VERSION,
       "source=[2001:db8::1]:8080,"},
      {"v2, hello in the same write", kProxyV2Tcp4, std::string::npos, TLS1_3_VERSION, "source=192.0.2.1:56324,"},
      {"v2, hello in a later write", kProxyV2Tcp4, 0, TLS1_2_VERSION, "source=192.0.2.1:56324,"},
      {"v2, hello cut inside its record header", kProxyV2Tcp4, 3, TLS1_3_VERSION, "source=192.0.2.1:56324,"},
      {"v1, hello cut inside the ClientHello", "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", 60, TLS1_2_VERSION,
       "source=192.0.2.1:56324,"},
      {"v2 LOCAL keeps the balancer's address", kProxyV2Local, std::string::npos, TLS1_3_VERSION, "source=127.0.0.1:"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Trusting();
    o.min_version = o.max_version = c.version;
    o.preamble = c.header;
    o.hello_with_preamble = c.hello_with_header;
    TlsClient viewer;
    ASSERT_TRUE(viewer.Connect(proxied.port(), o)) << viewer.error();
    EXPECT_EQ(viewer.Version(), c.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    const std::string name = "v" + std::to_string(++n);
    viewer.WriteAll(UpgradeRequest("/websockify?name=" + name + "&token=t"));
    const std::string head = viewer.ReadHead();
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    auto vnc = vnc_listener.Accept();
    ASSERT_TRUE(vnc);

    // byte-exact both ways, a frame larger than a TLS record included
    const std::string up = Random(40000, static_cast<unsigned>(n));
    viewer.WriteAll(MakeFrame(2, "x") + MakeFrame(2, up));
    auto got = vnc->Read(1 + up.size(), 5000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == "x" + up);
    const std::string down = Random(100000, static_cast<unsigned>(100 + n));
    ASSERT_TRUE(vnc->Send(down));
    EXPECT_TRUE(ReadPayloads(viewer, down.size()) == down);

    // the relay ends from the VNC side; its close line names the client the header gave
    const std::string line = "close VNC: " + c.source;
    const int before = proxied.log().Count(line);
    vnc.reset();
    EXPECT_TRUE(RelayServer::Eventually([&] { return proxied.log().Count(line) == before + 1; }))
        << "no close line with " << c.source;
  }
  EXPECT_EQ(holder.handshake_failures(), 0u);
}

TEST_F(TlsRelayBehindProxy, RefusedBeforeOrDuringTheHandshake) {
  {
    // a header followed by plain HTTP instead of a handshake: no answer, a failed handshake
    auto raw = RawSocket::Connect(proxied.port());
    ASSERT_TRUE(raw.Send("PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\nGET /websockify HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(raw.ReadToClose(got));
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got;
  }
  {
    // a TLS client without the header is not the balancer: closed without an answer
    auto raw = RawSocket::Connect(proxied.port());
    ASSERT_TRUE(raw.Send(std::string("\x16\x03\x01\x00\x05hello", 10)));
    std::string got;
    EXPECT_TRUE(raw.ReadToClose(got));
    EXPECT_EQ(got, "");
  }
  {
    // a header but no handshake: closed at the head time limit, counted as a failed handshake
    auto raw = RawSocket::Connect(proxied.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(raw.Send(kProxyV2Tcp4));
    EXPECT_TRUE(raw.WaitClosed(3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  EXPECT_TRUE(RelayServer::Eventually([&] { return holder.handshake_failures() == 2; })) << holder.handshake_failures();
  EXPECT_FALSE(vnc_listener.Accept(50ms).has_value()) << "a refused connection reached the VNC server";
}

TEST_F(TlsRelayBehindProxy, UntrustedPeerIsClosedUnanswered) {
  RelayServer untrusting{
      TestConfig(resolver.Func(), 2000ms), true,
      net::HttpServerOptions{.head_timeout = 300ms, .tls = &holder, .clients = Clients("10.0.0.0/8")}};
  auto o = Trusting();
  o.preamble = "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n";
  TlsClient viewer;
  EXPECT_FALSE(viewer.Connect(untrusting.port(), o));
  EXPECT_EQ(holder.handshake_failures(), 0u) << "the untrusted peer got as far as a handshake";
  EXPECT_EQ(resolver.calls->load(), 0);
}

}  // namespace
}  // namespace tarn::test
