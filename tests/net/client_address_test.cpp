// The client address behind trusted proxies: address ranges as the operator
// writes them, X-Forwarded-For walked from the right, and the PROXY protocol
// header (versions 1 and 2) as byte tables.
#include "net/client_address.hpp"
#include "net/address_range.hpp"
#include "net/forwarded_for.hpp"
#include "net/http_request.hpp"
#include "net/proxy_protocol.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <chrono>
#include <thread>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
using tarn::net::AddressRanges;
using tarn::net::ProxyHeaderState;

// A text that does not parse records a failure and is left out, so the caller still gets a set of
// the ranges that did. The check is an EXPECT because gtest's ASSERT macros return without a
// value, which a function with a result cannot do.
AddressRanges Ranges(std::vector<std::string> texts) {
  std::vector<tarn::net::AddressRange> out;
  for (const auto& t : texts) {
    auto r = tarn::net::ParseAddressRange(t);
    EXPECT_TRUE(r) << t;
    if (r) out.push_back(*r);
  }
  return AddressRanges(std::move(out));
}

TEST(AddressRange, ReadsAndMatchesAsWritten) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits past the prefix are cleared
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.1", true},            // a bare address is one host
      {"127.0.0.1/32", "::ffff:127.0.0.1", true},  // a dual-stack socket's IPv4 viewer
      {"::ffff:10.0.0.0/104", "10.3.4.5", true},   // a mapped range is the IPv4 range
      {"0.0.0.0/0", "192.0.2.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
      {"::/0", "192.0.2.1", false},
      {"::1/128", "::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/63", "2001:db8:0:1::1", true},
  };
  for (const auto& c : cases) {
    const auto r = tarn::net::ParseAddressRange(c.range);
    // This must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->Contains(ip::make_address(c.address)), c.inside) << c.range << " " << c.address;
  }
  // Each text must be refused whole, not read as far as it makes sense: spaces at either end, a
  // prefix with a leading zero, a missing octet, a scope id or a second slash all fail. The mapped
  // form with /95 fails because a prefix shorter than 96 bits would reach past the mapped IPv4
  // addresses.
  for (const char* bad :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/8 ", " 10.0.0.0/8", "10.0.0/8",
        "example.com/8", "10.0.0.0/-1", "fe80::1%1/64", "::ffff:10.0.0.0/95", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(tarn::net::ParseAddressRange(bad)) << '"' << bad << '"';
  }
}

TEST(ForwardedFor, WalksFromTheRightPastTrustedHops) {
  const AddressRanges trusted = Ranges({"127.0.0.1/32", "10.0.0.0/8", "::1/128"});
  // The expected client is written as a bare address, without port or brackets, even where the
  // header entry has them. When rejected is true the client must be the peer itself.
  struct Case {
    const char* peer;
    const char* header;
    const char* client;
    bool rejected;
  };
  const Case cases[] = {
      // one trusted hop
      {"127.0.0.1", "203.0.113.7", "203.0.113.7", false},
      {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7", false},
      // an untrusted peer: the header is ignored, whatever it says
      {"198.51.100.9", "203.0.113.7", "198.51.100.9", false},
      {"198.51.100.9", "garbage", "198.51.100.9", false},
      {"::ffff:198.51.100.9", "203.0.113.7", "198.51.100.9", false},
      // several hops: the client forged the leftmost entry, the first untrusted from the right counts
      {"127.0.0.1", "1.1.1.1, 203.0.113.7, 10.0.0.5", "203.0.113.7", false},
      {"10.1.1.1", "1.1.1.1,203.0.113.7,10.0.0.5,10.0.0.6", "203.0.113.7", false},
      // all trusted: the leftmost
      {"127.0.0.1", "10.0.0.9, 10.0.0.5", "10.0.0.9", false},
      // no header value: the peer
      {"127.0.0.1", "", "127.0.0.1", false},
      {"127.0.0.1", "  ", "127.0.0.1", false},
      // garbage where the walk reaches it: the peer, rejected
      {"127.0.0.1", "unknown", "127.0.0.1", true},
      {"127.0.0.1", "203.0.113.7, example.com", "127.0.0.1", true},
      {"127.0.0.1", "203.0.113.7,", "127.0.0.1", true},
      {"127.0.0.1", "203.0.113.7,,10.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "10.0.0.1, 300.1.1.1", "127.0.0.1", true},
      {"127.0.0.1", "1.2.3.4:99999", "127.0.0.1", true},
      {"127.0.0.1", "[2001:db8::1", "127.0.0.1", true},
      {"127.0.0.1", "fe80::1%eth0", "127.0.0.1", true},
      // garbage left of the client is the client's own business
      {"127.0.0.1", "garbage, 203.0.113.7", "203.0.113.7", false},
      // ports and brackets
      {"127.0.0.1", "203.0.113.7:5123", "203.0.113.7", false},
      {"127.0.0.1", "[2001:db8::1]:443", "2001:db8::1", false},
      {"127.0.0.1", "[2001:db8::1]", "2001:db8::1", false},
      // IPv6 peers and clients
      {"::1", "2001:db8::7", "2001:db8::7", false},
      {"::1", "2001:db8::7, ::1", "2001:db8::7", false},
      {"2001:db8::1", "203.0.113.7", "2001:db8::1", false},
      // an IPv4-mapped client is the IPv4 address, and a mapped trusted hop is trusted
      {"127.0.0.1", "::ffff:203.0.113.7", "203.0.113.7", false},
      {"127.0.0.1", "203.0.113.7, ::ffff:10.0.0.5", "203.0.113.7", false},
  };
  for (const auto& c : cases) {
    const auto got = tarn::net::ResolveForwardedFor(ip::make_address(c.peer), c.header, trusted);
    // Asio treats an IPv4 address and its IPv4-mapped IPv6 form as different, so this also fails
    // if a mapped peer or entry comes back unconverted.
    EXPECT_EQ(got.client, ip::make_address(c.client)) << c.peer << " / " << c.header;
    EXPECT_EQ(got.rejected, c.rejected) << c.peer << " / " << c.header;
    // States the rule apart from the table: the resolved client is never in mapped form, so a
    // later comparison with an IPv4 address or range has one form to deal with.
    EXPECT_FALSE(got.client.is_v6() && got.client.to_v6().is_v4_mapped()) << c.peer << " / " << c.header;
  }
}

// With an empty set of ranges even loopback is an untrusted peer. The header is then ignored,
// which is not the same as rejected, so the flag stays false.
TEST(ForwardedFor, WithoutTrustedRangesNothingIsTaken) {
  const auto got = tarn::net::ResolveForwardedFor(ip::make_address("127.0.0.1"), "203.0.113.7", AddressRanges());
  EXPECT_EQ(got.client, ip::make_address("127.0.0.1"));
  EXPECT_FALSE(got.rejected);
}

// Taking ints lets the tables list values above 0x7f without a narrowing error. Appending byte by
// byte keeps zeros, where a string built from a plain C literal would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// These twelve bytes and the four that V2 adds make the 16-byte fixed part that the version 2
// sizes below build on.
const std::string kV2Sig = Bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a});

// A version 2 header: signature, version/command, family, length, then `body`.
std::string V2(int ver_cmd, int family, const std::string& body, std::optional<std::size_t> length = {}) {
  // A given length overrides the real one, so a header can claim more bytes than follow it. The
  // oversized case relies on this.
  const std::size_t len = length.value_or(body.size());
  // The length goes out high byte first and counts only what comes after the fixed 16 bytes. A
  // 12-byte body is written as 0 and 12, and the whole header is 28 bytes.
  return kV2Sig + Bytes({ver_cmd, family, static_cast<int>(len >> 8), static_cast<int>(len & 0xff)}) + body;
}

// Source address, destination address, source port, destination port, with the ports high byte
// first: 0xdc 0x04 is 220 * 256 + 4 = 56324, the port the cases expect beside 192.0.2.1.
const std::string kTcp4Body = Bytes({192, 0, 2, 1, 198, 51, 100, 1, 0xdc, 0x04, 0x01, 0xbb});
const std::string kTcp6Body = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,  // source
                                     0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02,  // destination
                                     0x1f, 0x90, 0x01, 0xbb});

TEST(ProxyProtocol, ReadsHeadersAsBytes) {
  // The size is the number of bytes the header takes up, not the number given, so it leaves out
  // any request that follows. It is 0 unless the state is kDone. A header can be done and still
  // have no source, in which case the connection's own address is not replaced.
  struct Case {
    const char* what;
    std::string bytes;
    ProxyHeaderState state;
    std::size_t size;
    const char* source;  // "" for none
  };
  const std::string v1_tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n";
  const std::string v1_tcp6 = "PROXY TCP6 2001:db8::1 2001:db8::2 8080 443\r\n";
  const std::string longest_v1 =
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  // Dropping the first 13 characters removes "PROXY UNKNOWN" but keeps the space after it. The new
  // start is 10 characters, so the line has 10 + 94 = 104 bytes.
  const std::string longest_tcp6 = "PROXY TCP6" + longest_v1.substr(13);
  // Ties the hand-written line to the constant. If the limit changed, the longest case would no
  // longer sit exactly on it and would prove nothing about the boundary.
  ASSERT_EQ(longest_v1.size(), tarn::net::kMaxProxyV1Bytes);
  const std::string tlv = Bytes({0x04, 0x00, 0x03, 'a', 'b', 'c'});  // a NOOP TLV
  // Sizes at the edges are worked out by hand. "PROXY TCP4 " and 96 digits make 107 bytes, the
  // version 1 limit, with no line end, so the answer is kInvalid and not a wait for more. The
  // oversized version 2 header claims the maximum less 15, which with the fixed 16 is one byte too
  // many; the largest has 16 + 12 + (maximum - 28), exactly the maximum. The TLV adds 6 bytes to
  // 28, hence 34. LOCAL, UNSPEC and UDP4 headers are consumed in full but name no source.
  const Case cases[] = {
      {"v1 TCP4", v1_tcp4, ProxyHeaderState::kDone, v1_tcp4.size(), "192.0.2.1:56324"},
      {"v1 TCP4, the request follows", v1_tcp4 + "GET / HTTP/1.1\r\n", ProxyHeaderState::kDone, v1_tcp4.size(),
       "192.0.2.1:56324"},
      {"v1 TCP6", v1_tcp6, ProxyHeaderState::kDone, v1_tcp6.size(), "[2001:db8::1]:8080"},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.9 ::1 1 2\r\n", ProxyHeaderState::kDone, 37, "192.0.2.9:1"},
      {"v1 longest", longest_v1, ProxyHeaderState::kDone, 107, ""},
      {"v1 longest TCP6", longest_tcp6, ProxyHeaderState::kDone, 104,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyHeaderState::kDone, 15, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n", ProxyHeaderState::kDone, 35, ""},
      {"v1 truncated", v1_tcp4.substr(0, 30), ProxyHeaderState::kNeedMore, 0, ""},
      {"v1 before the line feed", v1_tcp4.substr(0, v1_tcp4.size() - 1), ProxyHeaderState::kNeedMore, 0, ""},
      {"v1 prefix only", "PROX", ProxyHeaderState::kNeedMore, 0, ""},
      {"v1 oversized", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 no end within the limit", "PROXY TCP4 " + std::string(96, '1'), ProxyHeaderState::kInvalid, 0, ""},
      {"v1 wrong signature", "PROXY\tTCP4 1.2.3.4 1.2.3.4 1 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 lower case", "proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"HTTP, first byte", "G", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 bare line feed", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 control byte", std::string("PROXY TCP4 1.2\0", 15), ProxyHeaderState::kInvalid, 0, ""},
      {"v1 TCP4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 TCP6 with IPv4", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 double space", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v1 UDP4", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", ProxyHeaderState::kInvalid, 0, ""},
      {"v2 TCP4", V2(0x21, 0x11, kTcp4Body), ProxyHeaderState::kDone, 28, "192.0.2.1:56324"},
      {"v2 TCP4 with a TLV", V2(0x21, 0x11, kTcp4Body + tlv), ProxyHeaderState::kDone, 34, "192.0.2.1:56324"},
      {"v2 TCP4, the request follows", V2(0x21, 0x11, kTcp4Body) + "GET", ProxyHeaderState::kDone, 28,
       "192.0.2.1:56324"},
      {"v2 TCP6", V2(0x21, 0x21, kTcp6Body), ProxyHeaderState::kDone, 52, "[2001:db8::1]:8080"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), ProxyHeaderState::kDone, 16, ""},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kTcp4Body), ProxyHeaderState::kDone, 28, ""},
      {"v2 UNSPEC", V2(0x21, 0x00, ""), ProxyHeaderState::kDone, 16, ""},
      {"v2 UDP4", V2(0x21, 0x12, kTcp4Body), ProxyHeaderState::kDone, 28, ""},
      {"v2 truncated signature", kV2Sig.substr(0, 7), ProxyHeaderState::kNeedMore, 0, ""},
      {"v2 truncated fixed part", V2(0x21, 0x11, kTcp4Body).substr(0, 15), ProxyHeaderState::kNeedMore, 0, ""},
      {"v2 truncated addresses", V2(0x21, 0x11, kTcp4Body).substr(0, 27), ProxyHeaderState::kNeedMore, 0, ""},
      {"v2 wrong signature", "\r\n\r\n\x01", ProxyHeaderState::kInvalid, 0, ""},
      {"v2 version 1", V2(0x11, 0x11, kTcp4Body), ProxyHeaderState::kInvalid, 0, ""},
      {"v2 command 2", V2(0x22, 0x11, kTcp4Body), ProxyHeaderState::kInvalid, 0, ""},
      {"v2 family 4", V2(0x21, 0x41, kTcp4Body), ProxyHeaderState::kInvalid, 0, ""},
      {"v2 transport 3", V2(0x21, 0x13, kTcp4Body), ProxyHeaderState::kInvalid, 0, ""},
      {"v2 TCP4 too short", V2(0x21, 0x11, kTcp4Body.substr(0, 11)), ProxyHeaderState::kInvalid, 0, ""},
      {"v2 TCP6 too short", V2(0x21, 0x21, kTcp4Body), ProxyHeaderState::kInvalid, 0, ""},
      // an oversized header fails on its length, before its bytes are waited for
      {"v2 oversized", V2(0x21, 0x11, kTcp4Body, tarn::net::kMaxProxyV2Bytes - 15), ProxyHeaderState::kInvalid, 0, ""},
      {"v2 largest", V2(0x21, 0x11, kTcp4Body + std::string(tarn::net::kMaxProxyV2Bytes - 28, '\0')),
       ProxyHeaderState::kDone, tarn::net::kMaxProxyV2Bytes, "192.0.2.1:56324"},
      {"nothing", "", ProxyHeaderState::kNeedMore, 0, ""},
  };
  for (const auto& c : cases) {
    const auto h = tarn::net::ReadProxyHeader(c.bytes);
    EXPECT_EQ(h.state, c.state) << c.what;
    EXPECT_EQ(h.size, c.size) << c.what;
    // A missing source becomes an empty string, so one comparison covers both kinds of case.
    EXPECT_EQ(h.source ? tarn::net::FormatEndpoint(*h.source) : "", c.source) << c.what;
    // every prefix needs more or gives the whole's answer
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // Cuts the input at each length from 0 up to one byte short, as a slow connection might
      // deliver it. With a request after the 45-byte TCP4 line, cuts below 45 need more and cuts
      // from 45 on must already give kDone with size 45. Where the whole input needs more, a cut
      // that gives an answer fails the test.
      const auto p = tarn::net::ReadProxyHeader(std::string_view(c.bytes).substr(0, n));
      if (p.state == ProxyHeaderState::kNeedMore) continue;
      EXPECT_EQ(p.state, h.state) << c.what << " at " << n;
      EXPECT_EQ(p.size, h.size) << c.what << " at " << n;
    }
  }
}

TEST(RequestClient, TakesTheForwardedClientFromTrustedPeersOnly) {
  tarn::net::ClientAddressOptions options;
  options.trusted = Ranges({"127.0.0.0/8"});
  int rejected = 0;
  // The callback is the only sign of a rejected header, since the returned endpoint is then simply
  // the peer's.
  options.forwarded_rejected = [&] { ++rejected; };
  boost::beast::http::request<boost::beast::http::empty_body> head;
  head.insert("X-Forwarded-For", "198.51.100.1, 203.0.113.7");
  head.insert("X-Forwarded-For", "127.0.0.9");  // a second field continues the list
  const ip::tcp::endpoint nginx(ip::make_address("::ffff:127.0.0.1"), 40000);
  const auto client = tarn::net::RequestClient(options, nginx, head);
  // No port is printed: the peer's port 40000 belongs to the proxy's connection and must not be
  // paired with the forwarded address.
  EXPECT_EQ(tarn::net::FormatEndpoint(client), "203.0.113.7");
  // from an untrusted peer, or without the option, the connection's peer stands with its port
  const ip::tcp::endpoint viewer(ip::make_address("192.0.2.5"), 5000);
  // Here whole endpoints are compared, so the peer's address and port must both come back
  // untouched, and in the next check its mapped form too.
  EXPECT_EQ(tarn::net::RequestClient(options, viewer, head), viewer);
  EXPECT_EQ(tarn::net::RequestClient(tarn::net::ClientAddressOptions{}, nginx, head), nginx);
  // a trusted peer without the header is the client itself, port included
  EXPECT_EQ(tarn::net::RequestClient(options, nginx, {}), nginx);
  // Untrusted peers and absent headers are ordinary cases and must not be counted as rejected.
  EXPECT_EQ(rejected, 0);
  // Now set replaces both earlier fields. The bad entry is rightmost, so the walk meets it first
  // and falls back to the peer, although a good address stands to its left.
  head.set("X-Forwarded-For", "203.0.113.7, nonsense");
  EXPECT_EQ(tarn::net::RequestClient(options, nginx, head), nginx);
  EXPECT_EQ(rejected, 1);
  // Port 0 stands for an unknown port and is left out, but an IPv6 address keeps its brackets. The
  // mapped address in the next check prints as plain IPv4.
  EXPECT_EQ(tarn::net::FormatEndpoint(ip::tcp::endpoint(ip::make_address("2001:db8::7"), 0)), "[2001:db8::7]");
  EXPECT_EQ(tarn::net::FormatEndpoint(ip::tcp::endpoint(ip::make_address("::ffff:203.0.113.7"), 0)), "203.0.113.7");
}

// The header read off a real socket in pieces; what follows it stays in the buffer.
TEST(ProxyPreamble, ReadsInPiecesAndKeepsTheBytesAfterIt) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    ProxyHeaderState state;
    const char* source;
    const char* left;  // what stays in the buffer when done
  };
  const std::string v2 = V2(0x21, 0x11, kTcp4Body);
  // The cuts fall at awkward places: between the carriage return and the line feed, and after the
  // first byte of the version 2 signature. The last piece of each good header also carries request
  // bytes, which the read must not lose. A header cut short by the peer leaving is kInvalid here,
  // although ReadProxyHeader says kNeedMore for such bytes, since no more can come.
  const Case cases[] = {
      {"v1 in three pieces",
       {"PROXY TCP4 19", "2.0.2.1 198.51.100.1 56324 443\r", "\nGET / HTTP/1.1\r\n"},
       ProxyHeaderState::kDone,
       "192.0.2.1:56324",
       "GET / HTTP/1.1\r\n"},
      {"v2 a byte at first",
       {v2.substr(0, 1), v2.substr(1, 15), v2.substr(16) + "GET"},
       ProxyHeaderState::kDone,
       "192.0.2.1:56324",
       "GET"},
      {"no header: HTTP at once", {"GET / HTTP/1.1\r\n\r\n"}, ProxyHeaderState::kInvalid, "", ""},
      {"the peer leaves half way", {"PROXY TCP4 192"}, ProxyHeaderState::kInvalid, "", ""},
  };
  for (const auto& c : cases) {
    boost::asio::io_context ioc;
    ip::tcp::acceptor acceptor(ioc, {ip::make_address("127.0.0.1"), 0});
    ip::tcp::socket client(ioc);
    // The blocking connect can finish before accept is called, because the listening socket's
    // queue completes the handshake.
    client.connect(acceptor.local_endpoint());
    ip::tcp::socket server = acceptor.accept();
    boost::beast::flat_buffer buf;
    // Stays empty until the coroutine ends, which tells a read still waiting from one that gave an
    // answer.
    std::optional<tarn::net::ProxyHeader> got;
    // The coroutine moves on only while this thread is inside run_for, so it can share the buffer
    // and the result with the loop below without a lock.
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { got = co_await tarn::net::ReadProxyPreamble(server, buf); },
        boost::asio::detached);
    for (const auto& p : c.pieces) {
      boost::asio::write(client, boost::asio::buffer(p));
      // each piece arrives on its own read
      ioc.run_for(std::chrono::milliseconds(20));
      if (got) break;
    }
    // Closing only the sending side gives the reader an end of stream once it has taken the bytes
    // already sent. Without it the half-way case would wait for the rest of its header.
    if (!got) client.shutdown(ip::tcp::socket::shutdown_send);
    // Waits up to 200 * 10 ms = 2 s for a slow machine, but stops as soon as there is an answer.
    for (int i = 0; i < 200 && !got; ++i) ioc.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->state, c.state) << c.what;
    EXPECT_EQ(got->source ? tarn::net::FormatEndpoint(*got->source) : "", c.source) << c.what;
    // What is left in the buffer is compared only after a complete header; for a failed one the
    // test makes no demand on it.
    if (c.state == ProxyHeaderState::kDone) {
      EXPECT_EQ(boost::beast::buffers_to_string(buf.cdata()), c.left) << c.what;
    }
  }
}

}  // namespace
