// The viewer's opening handshake as a browser makes it: the upgrade request
// for one target, and the checks on the 101 that must answer it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::bench {

// Sends the upgrade for `target` to the service on 127.0.0.1:`port` over the
// connected stream `s` and reads the answer's head. Returns why it failed, or
// an empty text; bytes that came behind the head go to `leftover`. Made for a
// plain socket and for TLS over one (wss://).
template <class Stream>
boost::asio::awaitable<std::string> UpgradeViewer(Stream& s, std::string_view target, std::uint16_t port,
                                                  std::vector<std::uint8_t>& leftover);

}  // namespace tarn::bench
