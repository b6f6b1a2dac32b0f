/*
 * Finds the client by peeling entries off the right end of the header until one lies outside the
 * trusted ranges. ReadAddress turns each entry into an address or nothing, and one unreadable
 * entry ends the walk with the peer as the answer.
 */
#include "net/forwarded_for.hpp"

#include "net/trim_space.hpp"

#include <optional>
#include <string>

namespace tarn::net {

namespace ip = boost::asio::ip;

namespace {

bool IsPort(std::string_view s) {
  // At most five digits are read, so v stays at or below 99999 and cannot overflow before the
  // range check.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

std::optional<ip::address> ReadAddress(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = s.substr(close + 1);
    // After the bracket comes nothing or a port: "[::1]" and "[::1]:443" pass, "[::1]x" does not.
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return std::nullopt;
    s = s.substr(1, close - 1);
    boost::system::error_code ec;
    const ip::address_v6 a = ip::make_address_v6(std::string(s), ec);
    if (ec || a.scope_id() != 0) return std::nullopt;
    return CanonicalAddress(a);
  }
  // one colon: IPv4 with a port; more: a bare IPv6 address
  const auto colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    if (!IsPort(s.substr(colon + 1))) return std::nullopt;
    boost::system::error_code ec;
    const ip::address_v4 a = ip::make_address_v4(std::string(s.substr(0, colon)), ec);
    if (ec) return std::nullopt;
    return a;
  }
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(s), ec);
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) return std::nullopt;
  return CanonicalAddress(a);
}

}  // namespace

ForwardedClient ResolveForwardedFor(const ip::address& peer, std::string_view header, const AddressRanges& trusted) {
  const ip::address from = CanonicalAddress(peer);
  if (!trusted.Contains(from) || TrimSpace(header).empty()) return {from, false};
  ip::address client = from;
  for (;;) {
    const auto comma = header.rfind(',');
    const std::string_view entry = TrimSpace(comma == std::string_view::npos ? header : header.substr(comma + 1));
    const auto a = ReadAddress(entry);
    if (!a) return {from, true};
    client = *a;
    if (!trusted.Contains(client) || comma == std::string_view::npos) return {client, false};
    header = header.substr(0, comma);
  }
}

}  // namespace tarn::net
