// The load tool's scenarios, one run each; every one but the backend ends
// with its result line (see load_results.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tarn::load {

// Bulk MB/s, the VNC server streaming to the viewers (down) or the viewers to it (up).
boost::asio::awaitable<void> Down();
boost::asio::awaitable<void> Up();
// 16-byte echo through each relay: p50 and p99 of the round trip.
boost::asio::awaitable<void> RoundTrip();
// Openings per second to a working relay, `openers` at a time.
boost::asio::awaitable<void> Admit();
// The backend alone: the service's authorization POST, `openers` at a time.
boost::asio::awaitable<void> Post();
// Memory per idle relay of --pid.
boost::asio::awaitable<void> Idle();
// Hold, ping, probe and close many relays; descriptors and memory before, during and after.
boost::asio::awaitable<void> Scale();
// A static backend that admits every viewer to --answer; runs until the run's limit.
boost::asio::awaitable<void> Backend();

}  // namespace tarn::load
