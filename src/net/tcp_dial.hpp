// Dialling a TCP address ("host:port", an IPv6 address in brackets) with one
// time limit over name resolution and connection.
#pragma once

#include "net/name_lookup.hpp"
#include "net/net_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace tarn::net {

struct DialResult {
  std::optional<boost::asio::ip::tcp::socket> socket;  // set on success
  Error err;                                           // like "dial tcp 127.0.0.1:1: connect: connection refused"
};

// Dials on the calling coroutine's executor; a host name is looked up on the
// process's lookup pool.
boost::asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout);

// The same with the lookups of a given pool.
boost::asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout,
                                        NameLookups& lookups);

}  // namespace tarn::net
