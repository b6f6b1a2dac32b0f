// The PROXY protocol header (versions 1 and 2) that a trusted front end
// sends before the first request on a connection, naming the client it
// relays. I/O-free: the reader is handed the bytes received so far and
// answers that it needs more, that the header is bad, or the header's
// length and source; bytes past the header belong to the HTTP request.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarn::net {

// Version 1's longest line, "\r\n" included.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
// The longest version 2 header accepted: its addresses and a few TLVs; a
// front end that sends more is refused rather than buffered.
inline constexpr std::size_t kMaxProxyV2Bytes = 16 + 1024;

enum class ProxyHeaderState { kNeedMore, kDone, kInvalid };

struct ProxyHeader {
  ProxyHeaderState state = ProxyHeaderState::kNeedMore;
  std::size_t size = 0;  // bytes of the header, when done
  // The client the front end names; none for LOCAL (a health check) and for
  // versions without a TCP address (UNKNOWN, UNSPEC, UNIX): the connection's own address stands.
  std::optional<boost::asio::ip::tcp::endpoint> source;
};

// Reads the header at the start of `received`. The answer for a prefix is
// kNeedMore or the answer for the whole, so it may be called again as bytes
// arrive; it fails as soon as the bytes cannot begin a valid header.
ProxyHeader ReadProxyHeader(std::string_view received);

}  // namespace tarn::net
