/*
 * Takes TargetRules through its two steps: Parse turns a comma-separated list into rules or leaves
 * a reason in why, and Allows then judges one host, address and port against those rules. The
 * reasons are compared word for word, so rewording a message in the parser breaks the table here.
 * The table for Allows supplies the resolved address by hand, which keeps lookups out of it. The
 * last test runs net::SystemLookup on odd spellings of an address and hands Allows both the
 * spelling and the result, as a dial would.
 */
#include "service/policy/target_rules.hpp"

#include "net/name_lookup.hpp"

#include <gtest/gtest.h>

namespace tarn::service {
namespace {

namespace ip = boost::asio::ip;

TEST(TargetRules, ReadsRulesAndRefusesWhatDoesNotRead) {
  const struct {
    const char* text;
    const char* why;  // empty: reads
  } cases[] = {
      {"10.0.0.0/8:5900-5999, [fd00::]/8:5900, vnc.internal:5901", ""},
      {"10.0.0.5:5900", ""},
      {"[::1]:*", ""},
      {"[::ffff:10.0.0.0]/104:5900", ""},
      {"VNC-1.Example.COM:1-65535", ""},
      {"0.0.0.0/0:*", ""},
      {"", "has \"\": an empty rule"},
      {"10.0.0.0/8:5900,", "has \"\": an empty rule"},
      {"10.0.0.0/8", "has \"10.0.0.0/8\": no ports (such as :5900, :5900-5999 or :*)"},
      {"10.0.0.0/8:", "has \"10.0.0.0/8:\": ports are N, N-M or * with 1 <= N <= M <= 65535"},
      {"10.0.0.0/8:0", "has \"10.0.0.0/8:0\": ports are N, N-M or * with 1 <= N <= M <= 65535"},
      {"10.0.0.0/8:5999-5900", "has \"10.0.0.0/8:5999-5900\": ports are N, N-M or * with 1 <= N <= M <= 65535"},
      {"10.0.0.0/8:65536", "has \"10.0.0.0/8:65536\": ports are N, N-M or * with 1 <= N <= M <= 65535"},
      {"10.0.0.0/8:59x", "has \"10.0.0.0/8:59x\": ports are N, N-M or * with 1 <= N <= M <= 65535"},
      {"10.0.0.0/33:5900", "has \"10.0.0.0/33:5900\": the prefix length is not 0 to 32"},
      {"10.0.0.0/:5900", "has \"10.0.0.0/:5900\": the prefix length is not 0 to 32"},
      {"[fd00::]/129:5900", "has \"[fd00::]/129:5900\": the prefix length is not 0 to 128"},
      {"fd00::1:5900", "has \"fd00::1:5900\": an IPv6 address goes in brackets"},
      {"[fd00::1:5900", "has \"[fd00::1:5900\": a '[' without ']'"},
      {"[10.0.0.1]:5900", "has \"[10.0.0.1]:5900\": an IPv4 address goes without brackets"},
      {"127.1:5900", "has \"127.1:5900\": neither an IP address nor a host name"},
      {"0x7f.0.0.1:5900", "has \"0x7f.0.0.1:5900\": neither an IP address nor a host name"},
      {"2130706433:5900", "has \"2130706433:5900\": neither an IP address nor a host name"},
      {"vnc.internal/8:5900", "has \"vnc.internal/8:5900\": not an IP address"},
      {"-vnc.internal:5900", "has \"-vnc.internal:5900\": neither an IP address nor a host name"},
      {"vnc..internal:5900", "has \"vnc..internal:5900\": neither an IP address nor a host name"},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so for a list that reads, the second check also shows that Parse
    // left no reason behind.
    std::string why;
    const auto rules = TargetRules::Parse(c.text, why);
    EXPECT_EQ(rules.has_value(), std::string_view(c.why).empty()) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

TEST(TargetRules, AllowsOnlyWhatARuleCovers) {
  std::string why;
  const auto rules =
      TargetRules::Parse("10.0.0.0/8:5900-5999, [fd00::]/8:5900, vnc.internal:5901, 192.168.7.128/25:*", why);
  ASSERT_TRUE(rules) << why;
  const struct {
    const char* host;  // as the backend wrote it
    const char* address;
    // Narrowed to 16 bits at the call, so a row must stay within 0 to 65535 or it would test
    // another port.
    int port;
    bool allowed;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", 5900, true},
      {"10.255.255.255", "10.255.255.255", 5999, true},
      {"10.0.0.5", "10.0.0.5", 5899, false},
      {"10.0.0.5", "10.0.0.5", 6000, false},
      {"11.0.0.5", "11.0.0.5", 5900, false},
      {"9.255.255.255", "9.255.255.255", 5900, false},
      {"192.168.7.128", "192.168.7.128", 1, true},
      {"192.168.7.127", "192.168.7.127", 5900, false},
      {"fd12::5", "fd12::5", 5900, true},
      {"fd12::5", "fd12::5", 5901, false},
      {"fe80::1", "fe80::1", 5900, false},
      // a mapped IPv4 address is the IPv4 address it reaches
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", 5900, true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", 5900, false},
      // a host-name rule: the name as written, letters without case, then whatever it resolves to
      {"vnc.internal", "127.0.0.1", 5901, true},
      {"VNC.Internal", "203.0.113.9", 5901, true},
      {"vnc.internal", "127.0.0.1", 5900, false},
      {"vnc.internal.", "127.0.0.1", 5901, false},
      {"evil-vnc.internal", "127.0.0.1", 5901, false},
      {"vnc.internal.evil.example", "127.0.0.1", 5901, false},
      // a name resolving to one allowed and one denied address: each address on its own
      {"two.example", "10.0.0.7", 5900, true},
      {"two.example", "127.0.0.1", 5900, false},
      // port 0 is never allowed, whatever the address
      {"10.0.0.5", "10.0.0.5", 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules->Allows(c.host, ip::make_address(c.address), static_cast<std::uint16_t>(c.port)), c.allowed)
        << c.host << " " << c.address << ":" << c.port;
}

TEST(TargetRules, AddressFormsThatBypassTextChecksAreCheckedAsWhatTheyReach) {
  // what the dial hands the rules: the written host and each address the system's lookup gives
  std::string why;
  const auto rules = TargetRules::Parse("10.0.0.0/8:5900, localhost:5901, 127.0.0.2:5900", why);
  ASSERT_TRUE(rules) << why;
  for (const char* host : {"127.1", "0x7f.0.0.1", "2130706433", "017700000001", "::ffff:127.0.0.1", "127.0.0.1"}) {
    const net::LookupResult found = net::SystemLookup(host, "5900");
    ASSERT_FALSE(found.ec) << host << ": " << found.ec.message();
    ASSERT_FALSE(found.endpoints.empty()) << host;
    for (const auto& ep : found.endpoints) {
      // The lookup may answer with the mapped form ::ffff:127.0.0.1. Unwrapping it lets one
      // comparison serve both families, while Allows below still gets the address as it was
      // returned.
      const auto plain = ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()
                             ? ip::address(ip::make_address_v4(ip::v4_mapped, ep.address().to_v6()))
                             : ep.address();
      EXPECT_EQ(plain, ip::make_address("127.0.0.1")) << host;
      EXPECT_FALSE(rules->Allows(host, ep.address(), ep.port())) << host;
      // 5901 is the port of the localhost rule. The address is the one localhost usually has, but
      // the host was not written that way, so the rule must not apply.
      EXPECT_FALSE(rules->Allows(host, ep.address(), 5901)) << host;
    }
  }
  // an empty port looks up as port 0, which no rule allows
  const net::LookupResult empty_port = net::SystemLookup("10.0.0.1", "");
  for (const auto& ep : empty_port.endpoints) EXPECT_FALSE(rules->Allows("10.0.0.1", ep.address(), ep.port()));
}

}  // namespace
}  // namespace tarn::service
