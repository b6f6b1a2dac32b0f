// The client address of a request that came through proxies the operator
// trusts: X-Forwarded-For read from the right, each trusted hop skipped.
// Pure: the connection's address, the header's value and the trusted ranges
// in, the client address out.
#pragma once

#include "net/address_range.hpp"

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace tarn::net {

struct ForwardedClient {
  boost::asio::ip::address client;  // canonical
  bool rejected = false;            // the header held a value that is not an address
};

// From a peer outside `trusted` the header is ignored. Otherwise the
// addresses of `header` (the field's values joined by commas) are walked
// from the right, and the first one not in `trusted` is the client; when all
// are trusted, the leftmost is. An entry that is not an address ("unknown",
// a name, nothing between commas) where the walk reaches it makes the client
// the peer and the result rejected. An entry may be "a.b.c.d", "a.b.c.d:port",
// an IPv6 address, or one in brackets with or without ":port".
ForwardedClient ResolveForwardedFor(const boost::asio::ip::address& peer, std::string_view header,
                                    const AddressRanges& trusted);

}  // namespace tarn::net
