/*
 * Parses the target allowlist into address rules and host-name rules, and tests each resolved
 * address against them. An address rule looks at the address and port and ignores the host text; a
 * name rule looks at the host text and port and ignores the address. IPv4-mapped IPv6 addresses
 * are reduced to IPv4 both when a rule is read and when an address is tested, so the two forms
 * meet. The first rule that matches allows the target, the order of rules does not change the
 * result, and with no match the answer is no.
 */
#include "service/policy/target_rules.hpp"

#include "ini/plain_decimal.hpp"
#include "net/comma_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarn::service {
namespace ip = boost::asio::ip;

namespace {

// A port or a prefix length: at most five plain decimal digits, up to `high`.
std::optional<unsigned> Decimal(std::string_view s, unsigned high) {
  const auto v = ini::ParseDecimal(s, 5);
  if (!v || *v > high) return std::nullopt;
  return static_cast<unsigned>(*v);
}

// A DNS host name whose last label starts with a letter, so that no number
// form of an address (127.1, 0x7f.0.0.1, 2130706433) reads as a name.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  std::string_view last;
  while (start <= s.size()) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    last = label;
    start = dot + 1;
  }
  // last is never empty here: the loop runs at least once and has refused every empty label.
  return std::isalpha(static_cast<unsigned char>(last.front())) != 0;
}

// A mapped IPv4 address (::ffff:a.b.c.d) is the IPv4 address it connects to.
ip::address Plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<TargetRules> TargetRules::Parse(std::string_view text, std::string& why) {
  TargetRules out;
  const bool read = net::ForEachCommaItem(text, [&](std::string_view item) {
    auto bad = [&](std::string_view what) {
      why = fmt::format("has {:?}: {}", item, what);
      return false;
    };
    if (item.empty()) return bad("an empty rule");
    // The last colon splits off the ports, since an IPv6 host has colons of its own:
    // "[2001:db8::1]:5900" gives "[2001:db8::1]" and "5900".
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) return bad("no ports (such as :5900, :5900-5999 or :*)");
    std::string_view host = item.substr(0, colon);
    const std::string_view ports = item.substr(colon + 1);

    Rule r;
    // For "*" the rule keeps its default range, 1 to 65535.
    if (ports != "*") {
      const std::size_t dash = ports.find('-');
      const auto low = Decimal(ports.substr(0, dash), 65535);
      // A single port is a range of one: "5900" gives 5900 for both ends.
      const auto high = dash == std::string_view::npos ? low : Decimal(ports.substr(dash + 1), 65535);
      if (!low || !high || *low == 0 || *low > *high) return bad("ports are N, N-M or * with 1 <= N <= M <= 65535");
      r.port_low = static_cast<std::uint16_t>(*low);
      r.port_high = static_cast<std::uint16_t>(*high);
    }

    // an address, bracketed when IPv6, with an optional prefix length
    std::string_view prefix_text;
    bool bracketed = false, has_prefix = false;
    if (!host.empty() && host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return bad("a '[' without ']'");
      const std::string_view rest = host.substr(close + 1);
      if (!rest.empty() && rest.front() != '/') return bad("text after ']'");
      has_prefix = !rest.empty();
      if (has_prefix) prefix_text = rest.substr(1);
      host = host.substr(1, close - 1);
      bracketed = true;
    } else if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
      prefix_text = host.substr(slash + 1);
      host = host.substr(0, slash);
      has_prefix = true;
    }
    boost::system::error_code ec;
    // The parse result chooses the kind of rule: text that is no address may still be a host name,
    // so an error here does not yet refuse the item.
    const ip::address addr = ip::make_address(std::string(host), ec);
    if (!ec) {
      if (addr.is_v6() && !bracketed) return bad("an IPv6 address goes in brackets");
      if (addr.is_v4() && bracketed) return bad("an IPv4 address goes without brackets");
      const ip::address plain = Plain(addr);
      r.v6 = plain.is_v6();
      const unsigned bits = r.v6 ? 128 : 32;
      const unsigned mapped_bits = plain.is_v4() && addr.is_v6() ? 96 : 0;
      std::optional<unsigned> prefix = bits + mapped_bits;
      if (has_prefix) {
        prefix = Decimal(prefix_text, bits + mapped_bits);
        if (!prefix || *prefix < mapped_bits) return bad(fmt::format("the prefix length is not 0 to {}", bits));
      }
      r.prefix = *prefix - mapped_bits;
      if (r.v6) {
        const auto b = plain.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), r.net.begin());
      } else {
        const auto b = plain.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), r.net.begin());
      }
    } else {
      // Brackets or a slash belong to addresses alone, so a host name cannot carry a prefix
      // length.
      if (bracketed || has_prefix) return bad("not an IP address");
      if (!IsHostName(host)) return bad("neither an IP address nor a host name");
      r.is_name = true;
      r.name.reserve(host.size());
      for (char c : host) r.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    out.rules_.push_back(std::move(r));
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

bool TargetRules::Allows(std::string_view host, const ip::address& address, std::uint16_t port) const {
  const ip::address plain = Plain(address);
  std::array<std::uint8_t, 16> bytes{};
  if (plain.is_v6()) {
    const auto b = plain.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    const auto b = plain.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  for (const Rule& r : rules_) {
    if (port < r.port_low || port > r.port_high) continue;
    if (r.is_name) {
      // The sizes are compared first because this form of std::equal reads as many characters from
      // the rule's name as the host has. Only the host is lowered here; Parse has already lowered
      // the name.
      const bool same = host.size() == r.name.size() &&
                        std::equal(host.begin(), host.end(), r.name.begin(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (same) return true;
      continue;
    }
    if (r.v6 != plain.is_v6()) continue;
    const unsigned whole = r.prefix / 8, rest = r.prefix % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, r.net.begin())) continue;
    // With a /128 whole is 16, one past the arrays' last index, so the partial byte may be read
    // only when bits are left over. A prefix of 0 compares nothing and matches its whole family.
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if ((bytes[whole] & mask) != (r.net[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace tarn::service
