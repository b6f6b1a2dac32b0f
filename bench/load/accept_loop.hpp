// The listeners of the stand-ins the tools play (the VNC server, the
// management backend): a loopback listener and the loop that serves it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace tarn::bench {

// A listener on `host`:`port` (a loopback address) with a backlog that takes a burst of thousands of openings.
boost::asio::ip::tcp::acceptor ListenLoopback(const boost::asio::any_io_executor& ex, std::uint16_t port,
                                              const char* host = "127.0.0.1");

// Accepts until `acc` is closed, each connection served by a coroutine of its
// own; a failed accept (out of descriptors) waits for some to close and tries again.
boost::asio::awaitable<void> AcceptLoop(
    boost::asio::ip::tcp::acceptor& acc,
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> serve);

}  // namespace tarn::bench
