// The relay handler mounted on the viewers' route: admission (upgrade check,
// resolver, handshake, dial), the two pumps of each relay, the registry of
// live relays and the keepalive sweep that pings them.
#pragma once

#include "net/http_router.hpp"
#include "net/websocket_endpoint.hpp"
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
#include <unordered_set>

namespace tarn::relay {

class WebsocketVncProxyHandler : public std::enable_shared_from_this<WebsocketVncProxyHandler> {
 public:
  // Use NewWebsocketVncProxyHandler, which also starts the sweep.
  WebsocketVncProxyHandler(boost::asio::any_io_executor ex, ProxyConfig cfg);

  // Serves one request on the route; returns when it was refused or when its
  // relay has ended.
  boost::asio::awaitable<void> ServeHTTP(net::HttpExchange& ex);

  // Stops the sweep and closes the relays registered now. A second call does nothing.
  void Close();

  // Relays open now: the registry's count, the one count there is.
  std::int64_t Connections() const { return static_cast<std::int64_t>(RegisteredPeers()); }
  std::size_t RegisteredPeers() const;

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

  std::unordered_set<std::shared_ptr<peer>> peers;
  std::size_t peers_high = 0;  // most relays registered at once since memory was last returned
  mutable std::shared_mutex lock;
  std::atomic<bool> closing{false};
  std::shared_ptr<Logger> logger;       // null: the silent logger, for which no line is even formatted
  std::shared_ptr<RelayEvents> events;  // null: nobody listens
  std::chrono::nanoseconds timeout;
  boost::beast::http::fields upheader;
  net::WebSocketUpgrader upgrader;
  GetBackendFunc getBackend;
  GateFunc gate;                            // may be empty
  std::function<void()> returnFreedMemory;  // the process's hook; may be empty
  boost::asio::any_io_executor sweep_ex;    // the sweep's own strand
  boost::asio::steady_timer sweep_timer;
};

// Builds the handler and starts its sweep. Throws std::invalid_argument
// ("GetBackend is required") when the resolver is missing.
std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(boost::asio::any_io_executor ex, ProxyConfig cfg);

// The request target with the value of every `token` parameter masked.
std::string MaskToken(std::string_view target);

}  // namespace tarn::relay
