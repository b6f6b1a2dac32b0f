/*
 * Builds the start-up text as plain strings for the caller to print, masking passwords and the key
 * before they leave here.
 */
#include "service/banner.hpp"

#include "service/backend/url_password.hpp"

#include <fmt/format.h>

namespace tarn::service {

// A 5-byte key shows as five stars, an empty one as none; the same 28-dash rule opens and closes
// the block.
std::array<std::string, 6> Banner(std::string_view server, std::string_view key, std::int64_t port) {
  const std::string rule(28, '-');
  return {rule,
          "   * Tarnbox WS VNC Start *",
          "* Server : " + RedactUrlPassword(server),
          "*  KEY   : " + std::string(key.size(), '*'),
          fmt::format("*  Port  : {}", port),
          rule};
}

// The port serves only to get the name from InstanceName.
std::string FleetLine(const FleetSettings& fleet, std::int64_t port) {
  return fmt::format("fleet: store {}, instance {}", fleet::MaskedStoreAddress(fleet.store), InstanceName(fleet, port));
}

}  // namespace tarn::service
