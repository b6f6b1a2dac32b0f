// The /metrics page: the relay's and the service's counters, summed over
// threads at the moment of the scrape, and the process's own figures from
// /proc, in the Prometheus text format 0.0.4.
#pragma once

#include <string>
#include <string_view>

namespace tarn::service {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

std::string MetricsText();

}  // namespace tarn::service
