// The VNC server that the tools' relays reach: each connection names its
// relay by the 8-byte id the viewer sent first through it, becomes that
// relay's VNC end, and sends the id back down as the viewer's sign that the
// relay is whole.
#pragma once

#include "relay_ends.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace tarn::bench {

// Pairs connection `s` with the relay `find` returns for its id. Returns that
// relay, or null for a connection that named none (it is dropped). A failed
// write of the id shows at the viewer, which never sees it come back.
boost::asio::awaitable<RelayEnds*> PairVncConnection(boost::asio::ip::tcp::socket s,
                                                     const std::function<RelayEnds*(std::uint64_t id)>& find);

}  // namespace tarn::bench
