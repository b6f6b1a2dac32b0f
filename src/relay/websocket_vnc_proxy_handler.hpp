// The relay handler mounted on the viewers' route: admission (upgrade check,
// resolver, handshake, dial), the two pumps of each relay, the registry of
// live relays, the keepalive sweep that pings them and the watch that meets
// their session limits.
#pragma once

#include "net/http_router.hpp"
#include "net/websocket_endpoint.hpp"
#include "relay/limit_watch.hpp"
#include "relay/peer.hpp"
#include "relay/proxy_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::relay {

// One open relay as an operator's listing shows it.
struct SessionView {
  std::uint64_t id = 0;
  std::string name;
  std::string client;
  std::string target;
  std::chrono::system_clock::time_point started;
  std::chrono::nanoseconds idle{0};  // since the viewer's last input (or last byte)
  std::uint64_t bytes_to_vnc = 0;
  std::uint64_t bytes_to_viewer = 0;
};

class WebsocketVncProxyHandler : public std::enable_shared_from_this<WebsocketVncProxyHandler> {
 public:
  // Use NewWebsocketVncProxyHandler, which also starts the sweep.
  WebsocketVncProxyHandler(boost::asio::any_io_executor ex, ProxyConfig cfg);

  // Serves one request on the route; returns when it was refused or once its
  // relay's two pumps run, each a task of its own on the connection's strand.
  boost::asio::awaitable<void> ServeHTTP(net::HttpExchange& ex);

  // Stops the sweep and closes the relays registered now. A second call does nothing.
  void Close();

  // Relays open now: the registry's count, the one count there is.
  std::int64_t Connections() const { return static_cast<std::int64_t>(RegisteredPeers()); }
  std::size_t RegisteredPeers() const;

  // The open relays, copied only when asked; ordered by id.
  std::vector<SessionView> Sessions() const;
  // Ends the relay with this id (close 1008 "closed by the operator"); false when none is open.
  bool CloseSession(std::uint64_t id);
  // Ends every relay of this viewer name the same way; how many.
  std::size_t CloseSessionsNamed(std::string_view name);

 private:
  friend std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(boost::asio::any_io_executor,
                                                                               ProxyConfig);
  boost::asio::awaitable<void> readSource(std::shared_ptr<peer> p);
  boost::asio::awaitable<void> readTarget(std::shared_ptr<peer> p);
  boost::asio::awaitable<void> tick();
  void pingAll();
  void MaybeReturnFreedMemory();
  void shutdown();
  void addPeer(const std::shared_ptr<peer>& p);
  void delPeer(const std::shared_ptr<peer>& p);

  std::unordered_map<std::uint64_t, std::shared_ptr<peer>> peers;  // by id, so that ending one finds it at once
  std::size_t peers_high = 0;  // most relays registered at once since memory was last returned
  mutable std::shared_mutex lock;
  std::atomic<bool> closing{false};
  std::shared_ptr<Logger> logger;       // null: the silent logger, for which no line is even formatted
  std::shared_ptr<RelayEvents> events;  // null: nobody listens
  std::chrono::nanoseconds timeout;
  boost::beast::http::fields upheader;
  net::WebSocketUpgrader upgrader;
  GetBackendFunc getBackend;
  GateFunc gate;                         // may be empty
  CheckTargetFunc checkTarget;           // may be empty
  std::chrono::nanoseconds maxDuration;  // <= 0: none
  std::chrono::nanoseconds idleTimeout;  // <= 0: none
  bool listSessions;
  std::function<void()> returnFreedMemory;  // the process's hook; may be empty
  boost::asio::any_io_executor sweep_ex;    // the sweep's own strand
  boost::asio::steady_timer sweep_timer;
  std::shared_ptr<LimitWatch> limits;  // the relays' time and idle limits, met on time
};

// Builds the handler and starts its sweep. Throws std::invalid_argument
// ("GetBackend is required") when the resolver is missing.
std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(boost::asio::any_io_executor ex, ProxyConfig cfg);

// A relay's id: unique for the life of the process, from 1.
std::uint64_t NextSessionId();

// The request target with the value of every `token` parameter masked.
std::string MaskToken(std::string_view target);

}  // namespace tarn::relay
