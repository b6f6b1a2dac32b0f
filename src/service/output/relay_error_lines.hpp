// The one relay event the service prints with no section configured: a pump
// ended by a thrown error, as one time-stamped line on standard error.
#pragma once

#include "relay/relay_events.hpp"

#include <string>
#include <string_view>

namespace tarn::service {

class RelayErrorLines final : public relay::RelayEvents {
 public:
  void PumpFailed(relay::EndedBy side, std::string_view addr, std::string_view what) override;
};

// "relay: viewer <addr> ended by an error: <what>" (or "VNC server" for the
// target's pump), the text of the line PumpFailed prints.
std::string PumpFailedLine(relay::EndedBy side, std::string_view addr, std::string_view what);

}  // namespace tarn::service
