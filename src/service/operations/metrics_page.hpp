// The /metrics page: the relay's and the service's counters, summed over
// threads at the moment of the scrape, the figures its owner hands in (cap,
// readiness), and the process's own from /proc and its descriptor limit, in
// the Prometheus text format 0.0.4.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// With [fleet]: what the instance knows of the shared store and the fleet.
struct FleetFigures {
  bool store_up = false;            // the shared store answers
  std::uint64_t sessions_seen = 0;  // the fleet's relays at the last count
};

// What the page's owner knows at the moment of the scrape.
struct ScrapeFigures {
  std::uint64_t relays_open = 0;        // the relay registry's count
  std::uint64_t backend_calls_max = 0;  // the cap the backend client was given
  bool ready = false;                   // what /readyz answers
  std::optional<FleetFigures> fleet;    // with [fleet] only, and the store's counters with it
  bool names_limited = false;           // [sessions] max_sessions_per_name, or the backend may set it
  bool session_rules = false;           // [sessions] sets a viewer rule, or the backend may set them
};

// `clients`: with the [clients] section's counters; `policy_outcomes`: with
// the admission outcomes that only [sessions] produces.
std::string MetricsText(const ScrapeFigures& now, bool clients = false, bool policy_outcomes = false);

}  // namespace tarn::service
