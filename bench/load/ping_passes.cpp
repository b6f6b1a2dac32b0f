/*
 * Sorts ping arrivals and cuts them into passes at long pauses, and lists the gaps between one
 * viewer's neighbouring pings.
 */
#include "ping_passes.hpp"

#include <algorithm>

namespace tarn::bench {

std::vector<PingPass> SplitIntoPasses(std::vector<double> arrivals, double pause) {
  std::sort(arrivals.begin(), arrivals.end());
  std::vector<PingPass> passes;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    // The first arrival opens a pass, so back() is valid below; with pause 2, arrivals 1.0 and 3.0
    // share one.
    if (i == 0 || arrivals[i] - arrivals[i - 1] > pause) passes.push_back({arrivals[i], 0, 0});
    PingPass& p = passes.back();
    p.span = arrivals[i] - p.first;
    ++p.pings;
  }
  return passes;
}

void AppendGaps(const std::vector<double>& one_viewer, std::vector<double>& gaps) {
  // Starting at 1 means fewer than two pings append nothing.
  for (std::size_t i = 1; i < one_viewer.size(); ++i) gaps.push_back(one_viewer[i] - one_viewer[i - 1]);
}

}  // namespace tarn::bench
