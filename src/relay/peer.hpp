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

  // Ended by the service (a session limit, an operator): the viewer gets
  // `code` and `reason`, and the close line gives the reason as the error.
  // False when the relay was already ending.
  bool CloseWith(std::uint16_t code, std::string reason);

  // The time of the viewer's last input, or of its last byte when input is
  // not read (steady clock); for the idle limit and the sessions listing.
  std::chrono::steady_clock::time_point LastInput() const;
  void SetLastInput(std::chrono::steady_clock::time_point t);

  std::string SourceAddr() const;  // the viewer, as the close line prints it
  std::string TargetAddr() const;  // the VNC server

  std::shared_ptr<net::WebSocketConn> source;
  boost::asio::ip::tcp::socket target;
  std::atomic<std::int32_t> closed{0};
  std::chrono::steady_clock::time_point start;

  // What the sessions listing and the limits need; set before the pumps start.
  std::uint64_t id = 0;                           // unique for the life of the process
  std::string name;                               // the viewer's name, as the resolver gave it
  std::string target_text;                        // the VNC server as the backend named it
  std::chrono::system_clock::time_point started;  // for the listing's RFC 3339 time
  std::chrono::nanoseconds max_duration{0};       // <= 0: none
  std::chrono::nanoseconds idle_timeout{0};       // <= 0: none
  bool watched = false;                           // the pumps keep the counts below
  // Written by the pumps with relaxed stores, read only when an operator lists.
  std::atomic<std::uint64_t> bytes_to_vnc{0};
  std::atomic<std::uint64_t> bytes_to_viewer{0};
  std::atomic<std::int64_t> last_input{0};
  // Why the viewer's RFB stream stopped being read; the source pump sets it once.
  std::string input_note;

 private:
  bool End(EndedBy by, net::Error err, std::uint16_t code, std::string reason);

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<RelayEvents> events_;
  boost::asio::ip::tcp::endpoint source_ep_;
  boost::asio::ip::tcp::endpoint target_ep_;
};

}  // namespace tarn::relay
