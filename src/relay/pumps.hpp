// The two pumps of a relay, each a task on the relay's strand until the relay
// ends: the source pump carries what the viewer sends to the VNC server, the
// target pump what the VNC server sends to the viewer.
#pragma once

#include "relay/peer.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tarn::relay {

boost::asio::awaitable<void> readSource(std::shared_ptr<peer> p);
boost::asio::awaitable<void> readTarget(std::shared_ptr<peer> p);

}  // namespace tarn::relay
