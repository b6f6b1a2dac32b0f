// The HTTP request as a route handler sees it: the parsed head and the
// address of the client that sent it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <any>
#include <cstddef>
#include <string>

namespace tarn::net {

// The longest field name or value a head's (or a response's) field store
// holds; it throws on a longer one.
inline constexpr std::size_t kMaxFieldBytes = 65535 - 2;

struct HttpRequest {
  boost::beast::http::request<boost::beast::http::empty_body> head;
  // The client: the connection's peer, or with trusted proxies in front the
  // client they name (port 0 when only the address is known).
  boost::asio::ip::tcp::endpoint remote;
  // What one handler of this request leaves for a later one (a reading of the
  // query, say), so that both act on one reading; empty unless one did.
  std::any note{};

  // "127.0.0.1:5000" for IPv4 (also when it came in as ::ffff:a.b.c.d),
  // "[::1]:5000" for IPv6; "203.0.113.7" or "[2001:db8::7]" without a port.
  std::string RemoteAddr() const;
};

// Formats an endpoint the way every log line prints addresses; port 0 is left out.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tarn::net
