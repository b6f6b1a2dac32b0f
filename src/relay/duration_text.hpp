// Durations as the relay's log lines write them: 1h2m3.5s, 45.25s, 1.5ms, 0s.
#pragma once

#include <chrono>
#include <string>

namespace tarn::relay {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tarn::relay
