// The store's round-trip histogram on its own bounds: each time lands in the
// first bucket that holds it (a time on a bound is at or below it), the
// totals are cumulative as the page wants them, and a time past the last
// bound is in the count alone.
#include "service/fleet/store_counters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace tarn::service::fleet {
namespace {
using namespace std::chrono_literals;

TEST(StoreCounters, EachRoundTripLandsInTheFirstBoundThatHoldsIt) {
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t first_le;  // index of the first bound it is at or below; kStoreSecondsBounds.size(): none
  };
  const Case cases[] = {
      {0ns, 0}, {40us, 0},   {100us, 0},  {100001ns, 1}, {250us, 1},      {900us, 3},
      {1ms, 3}, {1001us, 4}, {999ms, 12}, {1s, 12},      {1000001us, 13}, {30s, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.took.count());
    relay::TimeTally<kStoreSecondsBounds> tally;
    tally.Observe(c.took);
    relay::TimeTotals<kStoreSecondsBounds> totals;
    relay::AddTo(totals, tally);
    EXPECT_EQ(totals.count, 1u);
    for (std::size_t i = 0; i < kStoreSecondsBounds.size(); ++i)
      EXPECT_EQ(totals.le[i], i >= c.first_le ? 1u : 0u) << "le=" << kStoreSecondsBounds[i];
    EXPECT_DOUBLE_EQ(totals.sum, std::chrono::duration<double>(c.took).count());
  }
}

}  // namespace
}  // namespace tarn::service::fleet
