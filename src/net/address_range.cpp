/*
 * Parses address ranges and tests addresses against them by clearing the host bits and comparing
 * what is left. Both sides are first brought to canonical form, so an IPv4-mapped address and its
 * IPv4 form match the same ranges.
 */
#include "net/address_range.hpp"

#include <charconv>
#include <string>

namespace tarn::net {

namespace ip = boost::asio::ip;

ip::address CanonicalAddress(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

namespace {

// The address with every bit past `prefix` cleared.
ip::address Masked(const ip::address& a, unsigned prefix) {
  if (a.is_v4()) {
    const auto bits = a.to_v4().to_uint();
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 8 gives
    // 0xff000000.
    const auto mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
    return ip::address_v4(bits & mask);
  }
  auto bytes = a.to_v6().to_bytes();
  for (unsigned i = 0; i < bytes.size(); ++i) {
    const unsigned keep = prefix > i * 8 ? prefix - i * 8 : 0;
    // `keep` is how many leading bits of this byte survive. With prefix 20, byte 2 keeps 4 and is
    // masked with 0xf0, and later bytes keep 0 and are cleared.
    if (keep < 8) bytes[i] &= static_cast<unsigned char>(0xff00u >> keep);
  }
  // Rebuilding from bytes alone drops any zone, so a link-local client with a scope id can still
  // equal a base without one.
  return ip::address_v6(bytes);
}

}  // namespace

bool AddressRange::Contains(const ip::address& a) const {
  const ip::address c = CanonicalAddress(a);
  if (c.is_v4() != base.is_v4()) return false;
  // Relies on `base` being already masked to `prefix`; a base with host bits set would match
  // nothing.
  return Masked(c, prefix) == base;
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  const auto slash = text.find('/');
  const std::string host(text.substr(0, slash));
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  // a zone ("fe80::1%eth0") names an interface, not a range
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) return std::nullopt;
  // Noted before conversion, because the prefix is still counted against 128 bits until 96 is
  // taken off below.
  const bool mapped = a.is_v6() && a.to_v6().is_v4_mapped();
  unsigned width = a.is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (err != std::errc{} || end != digits.data() + digits.size() || prefix > width) return std::nullopt;
  }
  if (mapped) {
    // ::ffff:10.0.0.0/104 is 10.0.0.0/8
    if (prefix < 96) return std::nullopt;
    prefix -= 96;
    a = CanonicalAddress(a);
  }
  return AddressRange{Masked(a, prefix), prefix};
}

bool AddressRanges::Contains(const ip::address& a) const {
  for (const auto& r : ranges_) {
    if (r.Contains(a)) return true;
  }
  return false;
}

}  // namespace tarn::net
