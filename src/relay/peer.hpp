// One relay: a viewer's WebSocket (source) joined to a VNC server's TCP
// connection (target). Held by both pumps and the registry; torn down once.
#pragma once

#include "net/net_error.hpp"
#include "net/websocket_endpoint.hpp"
#include "relay/proxy_config.hpp"
#include "relay/relay_events.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarn::relay {

class peer : public std::enable_shared_from_this<peer> {
 public:
  // `logger` null: no close line is formatted; `events` null: nobody is told.
  // `client`: the viewer as its request named it (behind trusted proxies, the client they name).
  peer(std::shared_ptr<Logger> logger, std::shared_ptr<RelayEvents> events, std::shared_ptr<net::WebSocketConn> source,
       boost::asio::ip::tcp::socket target, std::chrono::steady_clock::time_point start,
       boost::asio::ip::tcp::endpoint client);

  // Tears the relay down: closes the VNC connection, sends the viewer a
  // normal close and closes its connection, logs the end and tells the
  // listener. Only the first call acts; any thread may call it.
  void Close(EndedBy by, net::Error err);

  std::string SourceAddr() const;  // the viewer, as the close line prints it
  std::string TargetAddr() const;  // the VNC server

  std::shared_ptr<net::WebSocketConn> source;
  boost::asio::ip::tcp::socket target;
  std::atomic<std::int32_t> closed{0};
  std::chrono::steady_clock::time_point start;

 private:
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<RelayEvents> events_;
  boost::asio::ip::tcp::endpoint source_ep_;
  boost::asio::ip::tcp::endpoint target_ep_;
};

}  // namespace tarn::relay
