// Dialling a TCP address ("host:port", an IPv6 address in brackets) with one
// time limit over name resolution and connection.
#pragma once

#include "net/name_lookup.hpp"
#include "net/net_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::net {

struct DialResult {
  std::optional<boost::asio::ip::tcp::socket> socket;  // set on success
  Error err;                                           // like "dial tcp 127.0.0.1:1: connect: connection refused"
};

// Splits "host:port" and "[v6]:port"; the error text on a malformed address.
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// The endpoint when `host` is an address literal (empty: 127.0.0.1) and
// `port` a number, which need no lookup; nothing otherwise.
std::optional<boost::asio::ip::tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port);

// Dials on the calling coroutine's executor; a host name is looked up on the
// process's lookup pool.
boost::asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout);

// The same with the lookups of a given pool.
boost::asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout,
                                        NameLookups& lookups);

}  // namespace tarn::net
