// The [sessions] policy as the relay's seams take it: the origins as a gate
// before the backend is asked, the targets as the dial's address check, and
// the listener that counts the targets it denied.
#pragma once

#include "relay/proxy_config.hpp"
#include "relay/relay_events.hpp"
#include "service/policy/origin_rules.hpp"
#include "service/policy/target_rules.hpp"

namespace tarn::service {

// Refuses an upgrade whose Origin is absent or matches no entry as the
// handshake refuses a foreign origin (403 "websocket: request origin not
// allowed"), counted as outcome origin_denied.
relay::GateFunc OriginGate(OriginRules origins);

relay::CheckTargetFunc TargetCheck(TargetRules targets);

// Counts outcome target_denied for each target the check denied.
class TargetDenials final : public relay::RelayEvents {
 public:
  void TargetDenied(const net::HttpRequest& req, std::string_view target) override;
};

}  // namespace tarn::service
