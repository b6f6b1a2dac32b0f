// A management backend that admits every viewer to one VNC server, as fast as
// it can: the load tool's and the soak driver's stand-in for the real one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace tarn::bench {

// Reads one authorization request, head and body, from `s` and answers it
// with success and `vnc` ("host:port") as the VNC server. False when the
// caller went away before the answer.
boost::asio::awaitable<bool> AdmitOneRequest(boost::asio::ip::tcp::socket& s, std::string_view vnc);

// Serves one connection of the service's backend client: admits its request
// to `vnc`, then waits (10 s at most) for the client's close, which the
// answer's length lets it make first, and resets, sparing both ends a TIME_WAIT.
boost::asio::awaitable<void> ServeAdmission(boost::asio::ip::tcp::socket s, std::string vnc);

}  // namespace tarn::bench
