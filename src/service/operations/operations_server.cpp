/*
 * Registers the operators' routes on a router in the constructor and serves that router through an
 * HTTP server. Each scrape of /metrics gathers its figures anew from the relay registry, the
 * readiness flags and, when set, the fleet callback, and turns them into text. The handlers keep
 * `this` and a reference to `readiness`, so both must outlive the serving.
 */
#include "service/operations/operations_server.hpp"

#include "service/operations/metrics_page.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace tarn::service {
namespace {

namespace http = boost::beast::http;

}  // namespace

OperationsServer::OperationsServer(boost::asio::io_context& ioc, const Readiness& readiness,
                                   std::shared_ptr<relay::WebsocketVncProxyHandler> relays, bool client_metrics,
                                   OperationsExtras extras)
    : relays_(std::move(relays)), server_(ioc, router_) {
  router_.Handle("/metrics",
                 [this, &readiness, client_metrics, outcomes = extras.policy_outcomes, cap = extras.backend_calls_max,
                  fleet_figures = extras.fleet, names = extras.names_limited,
                  rules = extras.session_rules](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
                   ScrapeFigures now{relays_->RegisteredPeers(), cap, readiness.Ready(), std::nullopt};
                   if (fleet_figures) now.fleet = fleet_figures();
                   now.names_limited = names;
                   now.session_rules = rules;
                   std::string text = MetricsText(now, client_metrics, outcomes);
                   // Read through `this` at each scrape, so a callback set after construction
                   // still takes effect; it sees the finished page and can add to its end.
                   if (more_metrics_) more_metrics_(text);
                   net::SetAnswer(ex.response, http::status::ok, std::move(text), kMetricsContentType);
                   co_return;
                 });
  // without a token the routes do not exist: 404 like any unknown path
  if (extras.admin_token) {
    // Takes the member `relays_`, because the parameter `relays` was moved from in the initializer
    // list.
    auto directory = extras.sessions ? std::move(extras.sessions) : std::make_shared<fleet::LocalSessions>(relays_);
    // Built in place before mounting, since the routes keep this object's address.
    sessions_.emplace(*extras.admin_token, std::move(directory));
    sessions_->Mount(router_);
  }
  // the process answers: that is all a liveness probe asks
  router_.Handle("/healthz", [](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
    net::SetAnswer(ex.response, http::status::ok, "ok\n");
    co_return;
  });
  router_.Handle("/readyz", [&readiness](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
    if (readiness.Ready()) {
      net::SetAnswer(ex.response, http::status::ok, "ready\n");
    } else {
      // The first flag that holds names the cause: a drain while the store is down reads
      // "draining".
      net::SetAnswer(ex.response, http::status::service_unavailable,
                     readiness.draining.load()     ? "draining\n"
                     : readiness.store_down.load() ? "store down\n"
                                                   : "not accepting\n");
    }
    co_return;
  });
}

net::Error OperationsServer::Listen(const ListenAddress& at) {
  return at.host ? server_.Listen(*at.host, at.port) : server_.Listen(at.port);
}

}  // namespace tarn::service
