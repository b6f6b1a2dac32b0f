// The HTTP request as a route handler sees it: the parsed head and the
// address of the client that sent it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <string>

namespace tarn::net {

// The longest field name or value a head's (or a response's) field store
// holds; it throws on a longer one.
inline constexpr std::size_t kMaxFieldBytes = 65535 - 2;

struct HttpRequest {
  boost::beast::http::request<boost::beast::http::empty_body> head;
  boost::asio::ip::tcp::endpoint remote;

  // "127.0.0.1:5000" for IPv4 (also when it came in as ::ffff:a.b.c.d),
  // "[::1]:5000" for IPv6.
  std::string RemoteAddr() const;
};

// Formats an endpoint the way every log line prints addresses.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tarn::net
