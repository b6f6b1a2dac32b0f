#include "service/policy/session_policy.hpp"

#include "service/backend/service_counters.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <memory>

namespace tarn::service {
namespace http = boost::beast::http;

relay::GateFunc OriginGate(OriginRules origins) {
  return [origins = std::make_shared<const OriginRules>(std::move(origins))](net::HttpExchange& ex) {
    const auto& head = ex.request.head;
    const auto it = head.find(http::field::origin);
    if (it != head.end() && origins->Allows(it->value())) return relay::GateAnswer{};
    ServiceCounters::Mine().Admitted(Admission::kOriginDenied);
    net::SetAnswer(ex.response, http::status::forbidden, "websocket: request origin not allowed");
    return relay::GateAnswer{false, nullptr};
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
