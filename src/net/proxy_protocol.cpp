#include "net/proxy_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace tarn::net {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

ProxyHeader Invalid() { return {ProxyHeaderState::kInvalid, 0, std::nullopt}; }
ProxyHeader NeedMore() { return {}; }

// Whether `received` so far agrees with `expected`'s start.
bool Agrees(std::string_view received, std::string_view expected) {
  const auto n = std::min(received.size(), expected.size());
  return received.substr(0, n) == expected.substr(0, n);
}

// A port in version 1: decimal, no leading zero, at most 65535.
std::optional<std::uint16_t> V1Port(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits off the text up to the next single space.
std::string_view Field(std::string_view& rest) {
  const auto sp = rest.find(' ');
  const std::string_view f = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  return f;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n" and its kin.
ProxyHeader ReadV1(std::string_view received) {
  const std::string_view window = received.substr(0, kMaxProxyV1Bytes);
  const auto cr = window.find('\r');
  // the line holds printable ASCII only: anything else fails at once
  const std::size_t text_end = cr == std::string_view::npos ? window.size() : cr;
  for (std::size_t i = kV1Prefix.size(); i < text_end; ++i) {
    if (window[i] < 0x20 || window[i] > 0x7e) return Invalid();
  }
  if (cr == std::string_view::npos) return window.size() < kMaxProxyV1Bytes ? NeedMore() : Invalid();
  if (cr + 1 >= window.size()) return window.size() < kMaxProxyV1Bytes ? NeedMore() : Invalid();
  if (window[cr + 1] != '\n') return Invalid();
  const std::size_t size = cr + 2;
  std::string_view rest = window.substr(kV1Prefix.size(), cr - kV1Prefix.size());
  const std::string_view proto = Field(rest);
  // UNKNOWN: whatever follows is ignored, the connection's address stands
  if (proto == "UNKNOWN") return {ProxyHeaderState::kDone, size, std::nullopt};
  if (proto != "TCP4" && proto != "TCP6") return Invalid();
  const std::string src(Field(rest));
  const std::string dst(Field(rest));
  const auto sport = V1Port(Field(rest));
  const auto dport = V1Port(rest);
  if (!sport || !dport || rest.find(' ') != std::string_view::npos) return Invalid();
  boost::system::error_code ec1, ec2;
  if (proto == "TCP4") {
    const auto s = ip::make_address_v4(src, ec1);
    ip::make_address_v4(dst, ec2);
    if (ec1 || ec2) return Invalid();
    return {ProxyHeaderState::kDone, size, tcp::endpoint(s, *sport)};
  }
  const auto s = ip::make_address_v6(src, ec1);
  const auto d = ip::make_address_v6(dst, ec2);
  if (ec1 || ec2 || s.scope_id() != 0 || d.scope_id() != 0) return Invalid();
  return {ProxyHeaderState::kDone, size, tcp::endpoint(s, *sport)};
}

std::uint16_t Big16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// The binary form: signature, version and command, family, length, addresses, TLVs.
ProxyHeader ReadV2(std::string_view received) {
  if (received.size() < 16) return NeedMore();
  const auto ver_cmd = static_cast<unsigned char>(received[12]);
  const auto family = static_cast<unsigned char>(received[13]);
  const std::size_t length = Big16(received, 14);
  if ((ver_cmd >> 4) != 2) return Invalid();
  const unsigned command = ver_cmd & 0x0f;
  if (command > 1) return Invalid();
  // UNSPEC, or TCP or UDP over IPv4, IPv6 or a UNIX socket
  if (family != 0x00 && ((family >> 4) < 1 || (family >> 4) > 3 || (family & 0x0f) < 1 || (family & 0x0f) > 2))
    return Invalid();
  if (16 + length > kMaxProxyV2Bytes) return Invalid();
  const std::size_t needed = family == 0x11 ? 12 : family == 0x21 ? 36 : family == 0x31 ? 216 : 0;
  if (command == 1 && length < needed) return Invalid();
  if (received.size() < 16 + length) return NeedMore();
  const std::size_t size = 16 + length;
  // LOCAL: the front end's own connection (a health check)
  if (command == 0) return {ProxyHeaderState::kDone, size, std::nullopt};
  const std::string_view addr = received.substr(16, length);
  if (family == 0x11) {
    ip::address_v4::bytes_type b;
    std::copy_n(addr.data(), 4, reinterpret_cast<char*>(b.data()));
    return {ProxyHeaderState::kDone, size, tcp::endpoint(ip::address_v4(b), Big16(addr, 8))};
  }
  if (family == 0x21) {
    ip::address_v6::bytes_type b;
    std::copy_n(addr.data(), 16, reinterpret_cast<char*>(b.data()));
    return {ProxyHeaderState::kDone, size, tcp::endpoint(ip::address_v6(b), Big16(addr, 32))};
  }
  // UNSPEC, UDP and UNIX name no TCP client: the connection's address stands
  return {ProxyHeaderState::kDone, size, std::nullopt};
}

}  // namespace

ProxyHeader ReadProxyHeader(std::string_view received) {
  if (received.empty()) return NeedMore();
  if (received[0] == 'P') {
    if (!Agrees(received, kV1Prefix)) return Invalid();
    if (received.size() < kV1Prefix.size()) return NeedMore();
    return ReadV1(received);
  }
  if (!Agrees(received, kV2Signature)) return Invalid();
  if (received.size() < kV2Signature.size()) return NeedMore();
  return ReadV2(received);
}

}  // namespace tarn::net
