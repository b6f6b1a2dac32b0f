/*
 * Works out who the client is when proxies stand in front, first per connection from the PROXY
 * header and then per request from X-Forwarded-For. The endpoint settled for the connection is the
 * starting point for each request on it.
 */
#include "net/client_address.hpp"

#include "net/forwarded_for.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>

namespace tarn::net {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

tcp::endpoint RequestClient(const ClientAddressOptions& options, const tcp::endpoint& conn_client,
                            const boost::beast::http::request<boost::beast::http::empty_body>& head) {
  // With no trusted proxies the header is not even looked at, so a client cannot name itself.
  if (options.trusted.empty()) return conn_client;
  // several X-Forwarded-For fields read as one list, in their order
  std::string joined;
  const auto [first, last] = head.equal_range("X-Forwarded-For");
  for (auto f = first; f != last; ++f) {
    if (!joined.empty()) joined += ',';
    joined.append(f->value().data(), f->value().size());
  }
  if (joined.empty()) return conn_client;
  const ForwardedClient c = ResolveForwardedFor(conn_client.address(), joined, options.trusted);
  if (c.rejected && options.forwarded_rejected) options.forwarded_rejected();
  // An unchanged address returns the original endpoint, which keeps its port; a forwarded client
  // has none to give.
  if (c.client == CanonicalAddress(conn_client.address())) return conn_client;
  return tcp::endpoint(c.client, 0);
}

boost::asio::awaitable<ProxyHeader> ReadProxyPreamble(tcp::socket& sock, boost::beast::flat_buffer& buf,
                                                      boost::asio::cancellation_slot cancel) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    // Fetched anew each turn, since prepare() may move the storage. The header is parsed again
    // from its first byte, and bytes already buffered are tried before any read.
    const auto data = buf.cdata();
    const ProxyHeader h = ReadProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (h.state == ProxyHeaderState::kDone) {
      buf.consume(h.size);
      co_return h;
    }
    if (h.state == ProxyHeaderState::kInvalid) co_return h;
    auto [ec, n] =
        co_await sock.async_read_some(buf.prepare(512), boost::asio::bind_cancellation_slot(cancel, use_tuple));
    if (ec) co_return ProxyHeader{ProxyHeaderState::kInvalid, 0, std::nullopt};
    buf.commit(n);
  }
}

}  // namespace tarn::net
