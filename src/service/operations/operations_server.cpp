#include "service/operations/operations_server.hpp"

#include "service/operations/metrics_page.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace tarn::service {
namespace {

namespace http = boost::beast::http;

void Answer(net::HttpExchange& ex, http::status status, std::string_view type, std::string body) {
  ex.response.result(status);
  ex.response.set(http::field::content_type, type);
  ex.response.body() = std::move(body);
}

}  // namespace

OperationsServer::OperationsServer(boost::asio::io_context& ioc, const Readiness& readiness,
                                   std::shared_ptr<relay::WebsocketVncProxyHandler> relays, bool client_metrics,
                                   OperationsExtras extras)
    : relays_(std::move(relays)), server_(ioc, router_) {
  router_.Handle("/metrics",
                 [this, &readiness, client_metrics, outcomes = extras.policy_outcomes,
                  cap = extras.backend_calls_max](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
                   const ScrapeFigures now{relays_->RegisteredPeers(), cap, readiness.Ready()};
                   std::string text = MetricsText(now, client_metrics, outcomes);
                   if (more_metrics_) more_metrics_(text);
                   Answer(ex, http::status::ok, kMetricsContentType, std::move(text));
                   co_return;
                 });
  // without a token the routes do not exist: 404 like any unknown path
  if (extras.admin_token) {
    sessions_.emplace(*extras.admin_token, relays_);
    sessions_->Mount(router_);
  }
  // the process answers: that is all a liveness probe asks
  router_.Handle("/healthz", [](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
    Answer(ex, http::status::ok, "text/plain; charset=utf-8", "ok\n");
    co_return;
  });
  router_.Handle("/readyz", [&readiness](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
    if (readiness.Ready()) {
      Answer(ex, http::status::ok, "text/plain; charset=utf-8", "ready\n");
    } else {
      Answer(ex, http::status::service_unavailable, "text/plain; charset=utf-8",
             readiness.draining.load() ? "draining\n" : "not accepting\n");
    }
    co_return;
  });
}

net::Error OperationsServer::Listen(const ListenAddress& at) {
  return at.host ? server_.Listen(*at.host, at.port) : server_.Listen(at.port);
}

}  // namespace tarn::service
