// The [sessions] policy as the relay's seams take it: the origins as a gate
// before the backend is asked, the names' places once it has admitted, the
// targets as the dial's address check, and the listener that counts the
// targets it denied.
#pragma once

#include "relay/proxy_config.hpp"
#include "relay/relay_events.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include "service/policy/name_places.hpp"
#include "service/policy/origin_rules.hpp"
#include "service/policy/target_rules.hpp"

namespace tarn::service {

// Refuses an upgrade whose Origin is absent or matches no entry as the
// handshake refuses a foreign origin (403 "websocket: request origin not
// allowed"), counted as outcome origin_denied.
relay::GateFunc OriginGate(OriginRules origins);

relay::CheckTargetFunc TargetCheck(TargetRules targets);

// The places of viewer names as the relay's place seam takes them: once the
// backend has admitted a named viewer, its session takes a place of its name
// (at most `max`, or the reply's own max_sessions_per_name); a full name is
// answered 429 with Retry-After and a body that says so, or makes way with
// `replace`; places that cannot be counted (the fleet's store away, under
// when_store_down = closed) are answered 503.
relay::PlaceFunc NamePlace(std::shared_ptr<NamePlaces> places, std::optional<std::uint32_t> max, bool replace);

// 503, Retry-After: 1, Connection: close, and a body naming the fleet's store.
void FillStoreUnavailable(boost::beast::http::response<boost::beast::http::string_body>& res);

// Counts outcome target_denied for each target the check denied.
class TargetDenials final : public relay::RelayEvents {
 public:
  void TargetDenied(const net::HttpRequest& req, std::string_view target) override;
};

}  // namespace tarn::service
