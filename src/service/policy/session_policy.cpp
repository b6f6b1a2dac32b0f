/*
 * Adapts the origin, name and target rules to the function types the relay calls. The origin gate
 * and the name place are coroutines that fill the exchange's response themselves before they
 * return a refusal. The target check only answers yes or no, and its denials are counted apart,
 * through the TargetDenials listener. Each returned callback owns or shares what it uses, so it
 * does not depend on the caller's arguments staying alive.
 */
#include "service/policy/session_policy.hpp"

#include "service/backend/service_counters.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <memory>

namespace tarn::service {
namespace http = boost::beast::http;

relay::GateFunc OriginGate(OriginRules origins) {
  // Copies of the callback share one parsed list, which is const and so can be read without a
  // lock.
  return [origins = std::make_shared<const OriginRules>(std::move(origins))](
             net::HttpExchange& ex) -> boost::asio::awaitable<relay::GateAnswer> {
    const auto& head = ex.request.head;
    const auto it = head.find(http::field::origin);
    if (it != head.end() && origins->Allows(it->value())) co_return relay::GateAnswer{};
    ServiceCounters::Mine().Admitted(Admission::kOriginDenied);
    net::SetAnswer(ex.response, http::status::forbidden, "websocket: request origin not allowed");
    co_return relay::GateAnswer{false, nullptr};
  };
}

void FillStoreUnavailable(http::response<http::string_body>& res) {
  res.result(http::status::service_unavailable);
  // the client reconnects with backoff: a second is about what a store's restart takes
  res.set(http::field::retry_after, "1");
  res.set(http::field::connection, "close");
  res.keep_alive(false);
  res.body() = "the fleet's store is unavailable\n";
  // Sets Content-Length from the body, so it has to come after the body is written.
  res.prepare_payload();
}

relay::PlaceFunc NamePlace(std::shared_ptr<NamePlaces> places, std::optional<std::uint32_t> max, bool replace) {
  // The captures live in the closure, not in the coroutine's frame, so the callback must outlive
  // the awaitable it returned, across the wait for Take as well.
  return [places = std::move(places), max, replace](
             net::HttpExchange& ex, const relay::BackendAnswer& backend) -> boost::asio::awaitable<relay::PlaceAnswer> {
    // The reply's own limit wins whenever it is present, even when it is the larger: with 3
    // configured and 5 in the reply, 5 holds. A limit of 0 is passed on, and LocalNamePlaces then
    // refuses nobody but still records the place.
    const std::optional<std::uint32_t> most = backend.max_sessions_per_name ? backend.max_sessions_per_name : max;
    // a session without a name shares no name's count
    if (!most || backend.name.empty()) co_return relay::PlaceAnswer{};
    NameVerdict v = co_await places->Take(backend.name, *most, replace);
    switch (v.outcome) {
      case NameVerdict::Outcome::kTaken:
        if (replace && v.replaced > 0) ServiceCounters::Mine().names_replaced.Add(v.replaced);
        // The place travels with the answer; with LocalNamePlaces, dropping the last reference to
        // it is what frees the name's place.
        co_return relay::PlaceAnswer{true, std::move(v.place)};
      case NameVerdict::Outcome::kFull: {
        ServiceCounters::Mine().names_full.Add();
        auto& res = ex.response;
        res.result(http::status::too_many_requests);
        // a place frees when one of the name's sessions ends, which nothing here can foretell
        res.set(http::field::retry_after, "10");
        res.set(http::field::connection, "close");
        res.keep_alive(false);
        res.body() = fmt::format("{} holds {} sessions, the most it may\n", backend.name, *most);
        res.prepare_payload();
        co_return relay::PlaceAnswer{false, nullptr};
      }
      case NameVerdict::Outcome::kUnknown:
        FillStoreUnavailable(ex.response);
        co_return relay::PlaceAnswer{false, nullptr};
    }
    // Reached only by an outcome outside the enum, which refuses the session.
    co_return relay::PlaceAnswer{false, nullptr};
  };
}

relay::CheckTargetFunc TargetCheck(TargetRules targets) {
  return [targets = std::make_shared<const TargetRules>(std::move(targets))](
             std::string_view host, const boost::asio::ip::address& address, std::uint16_t port) {
    return targets->Allows(host, address, port);
  };
}

void TargetDenials::TargetDenied(const net::HttpRequest&, std::string_view) {
  ServiceCounters::Mine().Admitted(Admission::kTargetDenied);
}

}  // namespace tarn::service
