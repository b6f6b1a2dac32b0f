// The relay handler mounted on the viewers' route: admission (upgrade check,
// resolver, handshake, dial), then each relay's two pumps, with the registry
// of live relays, the keepalive sweep and the watch of the session limits
// that it owns.
#pragma once

#include "net/http_router.hpp"
#include "net/websocket_endpoint.hpp"
#include "relay/keepalive_sweep.hpp"
#include "relay/limit_watch.hpp"
#include "relay/peer.hpp"
#include "relay/proxy_config.hpp"
#include "relay/relay_registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::relay {

class WebsocketVncProxyHandler : public std::enable_shared_from_this<WebsocketVncProxyHandler> {
 public:
  // Use NewWebsocketVncProxyHandler, which also starts the sweep and the limit watch.
  WebsocketVncProxyHandler(boost::asio::any_io_executor ex, ProxyConfig cfg);

  // Serves one request on the route; returns when it was refused or once its
  // relay's two pumps run, each a task of its own on the connection's strand.
  boost::asio::awaitable<void> ServeHTTP(net::HttpExchange& ex);

  // Stops the sweep and closes the relays registered now. A second call does nothing.
  void Close();

  // Relays open now: the registry's count, the one count there is.
  std::int64_t Connections() const { return static_cast<std::int64_t>(RegisteredPeers()); }
  std::size_t RegisteredPeers() const { return registry->Size(); }
  // Requests on the route not yet refused nor relaying (the gate, the backend,
  // the handshake, the dial): a drain waits for these too.
  std::int64_t Admitting() const { return admitting->load(std::memory_order_relaxed); }

  // The open relays, copied only when asked; ordered by id.
  std::vector<SessionView> Sessions() const { return registry->Sessions(); }
  // Ends the relay with this id (close 1008 "closed by the operator"); false when none is open.
  bool CloseSession(std::uint64_t id) { return registry->CloseSession(id); }
  // Ends the relay with this id with the close code and reason given.
  bool CloseSession(std::uint64_t id, std::uint16_t code, std::string reason) {
    return registry->CloseSession(id, code, std::move(reason));
  }
  // Ends every relay of this viewer name the same way; how many.
  std::size_t CloseSessionsNamed(std::string_view name, std::chrono::system_clock::time_point before =
                                                            std::chrono::system_clock::time_point::max()) {
    return registry->CloseSessionsNamed(name, before);
  }

 private:
  friend std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(boost::asio::any_io_executor,
                                                                               ProxyConfig);
  std::shared_ptr<Logger> logger;       // null: the silent logger, for which no line is even formatted
  std::shared_ptr<RelayEvents> events;  // null: nobody listens
  std::chrono::nanoseconds timeout;
  boost::beast::http::fields upheader;
  net::WebSocketUpgrader upgrader;
  GetBackendFunc getBackend;
  GateFunc gate;                         // may be empty
  PlaceFunc place;                       // may be empty
  CheckTargetFunc checkTarget;           // may be empty
  std::chrono::nanoseconds maxDuration;  // <= 0: none
  std::chrono::nanoseconds idleTimeout;  // <= 0: none
  SessionRules rules;                    // what a viewer may do, unless its backend says otherwise
  bool listSessions;
  std::shared_ptr<RelayRegistry> registry;  // shared with the sweep and each relay's target pump
  std::shared_ptr<KeepaliveSweep> sweep;
  std::shared_ptr<LimitWatch> limits;  // the relays' time and idle limits, met on time
  // shared with each request's frame, which the executor may destroy after the handler has gone
  std::shared_ptr<std::atomic<std::int64_t>> admitting = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Builds the handler and starts its sweep. Throws std::invalid_argument
// ("GetBackend is required") when the resolver is missing.
std::shared_ptr<WebsocketVncProxyHandler> NewWebsocketVncProxyHandler(boost::asio::any_io_executor ex, ProxyConfig cfg);

// The request target with the value of every `token` parameter masked.
std::string MaskToken(std::string_view target);

}  // namespace tarn::relay
