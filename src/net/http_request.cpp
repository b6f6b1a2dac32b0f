#include "net/http_request.hpp"

#include <fmt/format.h>

namespace tarn::net {

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // port 0: a client named by X-Forwarded-For, whose port nobody told
  if (ep.port() == 0) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.is_v6() ? fmt::format("[{}]", addr.to_string()) : addr.to_string();
  }
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // Dual-stack sockets report IPv4 viewers as ::ffff:a.b.c.d.
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string(),
                         ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string HttpRequest::RemoteAddr() const { return FormatEndpoint(remote); }

}  // namespace tarn::net
