// Dialling a TCP address ("host:port", an IPv6 address in brackets) with one
// time limit over the name lookup and the connection. The name is looked up
// once; each address it gives may be checked first, and only a checked
// address is connected to (its endpoint as the lookup gave it, so nothing is
// looked up twice and a name cannot change its answer between). What the
// dial gives is a connection of the one transport, plain for now.
#pragma once

#include "net/deadline.hpp"
#include "net/name_lookup.hpp"
#include "net/net_error.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::net {

// The host as the address wrote it, one address it resolved to, the port.
using AddressCheck =
    std::function<bool(std::string_view host, const boost::asio::ip::address& address, std::uint16_t port)>;

struct DialResult {
  std::optional<Transport> conn;  // set on success: non-blocking, no delay
  Error err;                      // like "dial tcp 127.0.0.1:1: connect: connection refused"
  bool denied = false;            // no address passed the check: nothing was dialled
};

// Splits "host:port" and "[v6]:port"; the error text on a malformed address.
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// The endpoint when `host` is an address literal (empty: 127.0.0.1) and
// `port` a number, which need no lookup; nothing otherwise.
std::optional<boost::asio::ip::tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port);

// Dials on the calling coroutine's executor. `check` empty: every address
// passes. A host name is looked up on `lookups` (the process's pool by default).
boost::asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout,
                                        AddressCheck check = {}, NameLookups& lookups = NameLookups::Default());

// The same within the caller's `deadline` (set before the call, on the
// calling strand), whose CancelNow() ends a connection attempt at once.
boost::asio::awaitable<DialResult> Dial(std::string_view address, Deadline& deadline, AddressCheck check = {},
                                        NameLookups& lookups = NameLookups::Default());

}  // namespace tarn::net
