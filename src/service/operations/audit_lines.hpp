// The audit the operator asks for: each relay's close line on standard
// output, formed exactly as the relay's logger gets it.
#pragma once

#include "relay/relay_events.hpp"

namespace tarn::service {

class AuditLines final : public relay::RelayEvents {
 public:
  void Closed(const relay::RelayEnd& end) override;
};

}  // namespace tarn::service
