// The six-line start-up banner; the key never shows, only one '*' per byte.
#pragma once

#include "service/settings/fleet_settings.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::service {

std::array<std::string, 6> Banner(std::string_view server, std::string_view key, std::int64_t port);

// With [fleet], the line after the banner: the store (its password masked) and this instance's name.
std::string FleetLine(const FleetSettings& fleet, std::int64_t port);

}  // namespace tarn::service
