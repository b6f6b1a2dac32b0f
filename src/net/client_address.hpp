// Who the client of a connection and of each of its requests is, when the
// operator trusts proxies in front: the PROXY header that opens a
// connection from one of them, and X-Forwarded-For on each request from one.
// The HTTP server's seam; which proxies to trust is the caller's policy.
#pragma once

#include "net/address_range.hpp"
#include "net/proxy_protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>

namespace tarn::net {

struct ClientAddressOptions {
  AddressRanges trusted;  // empty: every request's client is its connection's peer
  bool proxy_protocol = false;
  // Called for a request whose X-Forwarded-For held a value that is not an address.
  std::function<void()> forwarded_rejected;

  bool Active() const { return !trusted.empty(); }
};

// The request's client: `conn_client` (the connection's peer, or the source
// its PROXY header named), or from a trusted one the client X-Forwarded-For
// names, without a port (0), IPv4-mapped addresses as IPv4.
boost::asio::ip::tcp::endpoint RequestClient(const ClientAddressOptions& options,
                                             const boost::asio::ip::tcp::endpoint& conn_client,
                                             const boost::beast::http::request<boost::beast::http::empty_body>& head);

// Reads the PROXY header that opens a connection into `buf`, consuming it and
// leaving any bytes after it there for the request head. Returns the header
// (kInvalid also when the read failed or was cancelled through `cancel`: the
// caller's head time limit bounds it).
boost::asio::awaitable<ProxyHeader> ReadProxyPreamble(boost::asio::ip::tcp::socket& sock,
                                                      boost::beast::flat_buffer& buf,
                                                      boost::asio::cancellation_slot cancel = {});

}  // namespace tarn::net
