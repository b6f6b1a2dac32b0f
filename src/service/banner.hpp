// The six-line start-up banner; the key never shows, only one '*' per byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::service {

std::array<std::string, 6> Banner(std::string_view server, std::string_view key, std::int64_t port);

}  // namespace tarn::service
