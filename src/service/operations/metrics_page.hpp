// The /metrics page: the relay's and the service's counters, summed over
// threads at the moment of the scrape, and the process's own figures from
// /proc, in the Prometheus text format 0.0.4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::service {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// `relays_open`: the relay registry's count at the moment of the scrape;
// `clients`: with the [clients] section's counters; `policy_outcomes`: with
// the admission outcomes that only [sessions] produces.
std::string MetricsText(std::uint64_t relays_open, bool clients = false, bool policy_outcomes = false);

}  // namespace tarn::service
