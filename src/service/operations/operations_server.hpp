// The operators' listener: plain HTTP on the [operations] metrics address,
// never the viewers' port, with /metrics, /healthz and /readyz.
#pragma once

#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"
#include "service/operations/metrics_page.hpp"
#include "service/operations/sessions_api.hpp"
#include "service/settings/setting_values.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarn::service {

// What /readyz reports: the viewers' listener accepts, no drain is under
// way, and admissions are not held back because the fleet's store is down.
struct Readiness {
  std::atomic<bool> accepting{false};
  std::atomic<bool> draining{false};
  std::atomic<bool> store_down{false};  // set only with [fleet] when_store_down = closed

  bool Ready() const { return accepting.load() && !draining.load() && !store_down.load(); }
};

// What [sessions] adds to the listener: the sessions API when a token is set,
// and its admission outcomes on the metrics page; and the backend client's cap.
struct OperationsExtras {
  std::optional<std::string> admin_token;  // never printed
  bool policy_outcomes = false;
  bool names_limited = false;  // the names' places are counted on the metrics page
  bool session_rules = false;  // what the viewers' rules dropped is counted on the metrics page
  std::size_t backend_calls_max = 0;
  // Where the sessions API lists and ends relays; null: this instance's own.
  std::shared_ptr<fleet::SessionDirectory> sessions;
  // With [fleet]: the store's and the fleet's figures, for the metrics page.
  std::function<FleetFigures()> fleet;
};

class OperationsServer {
 public:
  // `relays`: the viewers' relay handler, whose registry the pages read;
  // `client_metrics`: the [clients] section's counters are on the page too.
  OperationsServer(boost::asio::io_context& ioc, const Readiness& readiness,
                   std::shared_ptr<relay::WebsocketVncProxyHandler> relays, bool client_metrics = false,
                   OperationsExtras extras = {});

  // Opens the listener; the error reads like the viewers' listener's.
  net::Error Listen(const ListenAddress& at);
  // Serves until Stop; spawn it on executor().
  boost::asio::awaitable<net::Error> Serve() { return server_.Serve(); }
  boost::asio::any_io_executor executor() { return server_.executor(); }
  std::uint16_t LocalPort() const { return server_.LocalPort(); }
  void Stop() { server_.Stop(); }

  // Lines appended to /metrics by a part that keeps figures of its own (the
  // TLS listener); set before serving.
  void AppendMetricsFrom(std::function<void(std::string&)> more) { more_metrics_ = std::move(more); }

 private:
  std::shared_ptr<relay::WebsocketVncProxyHandler> relays_;
  std::optional<SessionsApi> sessions_;
  std::function<void(std::string&)> more_metrics_;
  net::HttpRouter router_;
  net::HttpServer server_;
};

}  // namespace tarn::service
