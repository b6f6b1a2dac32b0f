/*
 * Checks how a duration is written as text, comparing a table that runs from zero through
 * fractions and hours to a negative value with the exact strings.
 */
#include "relay/duration_text.hpp"

#include <gtest/gtest.h>

namespace tarn::relay {
namespace {

using namespace std::chrono;

// Zero units below the largest are kept, as in 2m0s; trailing zeros of a fraction are dropped.
TEST(DurationText, WritesUnitsLikeTheCloseLine) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {45250ms, "45.25s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tarn::relay
