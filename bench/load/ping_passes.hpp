// What the viewers saw of the keepalive sweep: when each ping arrived, per
// viewer. From these come the gaps between a viewer's consecutive pings (each
// must stay within the sweep's period) and the passes themselves: all pings
// of one pass arrive close together, well apart from the next pass, so the
// arrivals split into passes wherever they pause, and a pass's span is how
// long it took, from the viewers' side, to reach every viewer.
#pragma once

#include <cstddef>
#include <vector>

namespace tarn::bench {

struct PingPass {
  double first = 0;  // seconds, the clock of the arrivals
  double span = 0;   // last arrival less the first
  std::size_t pings = 0;
};

// Splits `arrivals` (any order; sorted here) into passes wherever two
// consecutive arrivals lie more than `pause` apart.
std::vector<PingPass> SplitIntoPasses(std::vector<double> arrivals, double pause);

// The gaps between consecutive arrivals of one viewer's pings (in arrival order), appended to `gaps`.
void AppendGaps(const std::vector<double>& one_viewer, std::vector<double>& gaps);

}  // namespace tarn::bench
