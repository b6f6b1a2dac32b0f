// The two halves of the gateway's own login, each driven over its
// connection: to the VNC server with the backend's password (VncServerLogin)
// and to the viewer with security type None (ViewerNoneHandshake). Each
// returns the bytes its peer sent past the handshake, which the relay passes
// on ahead of everything else. Run on the connection's strand.
#pragma once

#include "net/net_error.hpp"
#include "net/transport.hpp"
#include "net/websocket_endpoint.hpp"
#include "relay/rfb_handshake.hpp"
#include "relay/secret.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarn::relay {

struct VncLoginResult {
  // empty when logged in; else "vnc login: <step>: <what went wrong>", never the password
  net::Error err;
  // what the VNC server sent after its SecurityResult: the viewer's, before anything the relay reads
  std::vector<std::uint8_t> leftover;
  rfb::Handshake handshake = rfb::Handshake::k38;
  std::uint8_t security_type = rfb::kSecurityInvalid;
};

// Logs in to the VNC server on `server` (dialled, nothing read yet) with
// `password`, which is wiped as soon as its key is made; the whole login,
// every read and write, ends within `timeout` ("vnc login: <step>: read: i/o timeout").
// `server` must outlive the call. On success the server waits for ClientInit.
boost::asio::awaitable<VncLoginResult> LogInToVncServer(net::Transport& server, Secret password,
                                                        std::chrono::nanoseconds timeout);

struct ViewerNoneResult {
  // empty when the viewer took None; else "viewer handshake: <step>: <what went wrong>"
  net::Error err;
  // what the viewer sent after its choice (its ClientInit and on): the VNC server's, before anything the relay reads
  std::vector<std::uint8_t> leftover;
  rfb::Handshake handshake = rfb::Handshake::k38;
};

// Plays the VNC server to `viewer` (upgraded, nothing relayed yet) up to its
// ClientInit, offering only None. Each read waits at most the connection's
// own time limit, and no read starts after `timeout` has passed, so the
// handshake ends within `timeout` plus one read's limit. A viewer that fails
// is left open for the caller to close with its own code.
boost::asio::awaitable<ViewerNoneResult> OfferViewerNone(std::shared_ptr<net::WebSocketConn> viewer,
                                                         std::chrono::nanoseconds timeout);

}  // namespace tarn::relay
