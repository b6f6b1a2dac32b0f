// The metrics page's families that only a section's rule brings: absent
// without it, and each relay counter under its own labels with it.
#include "service/operations/metrics_page.hpp"

#include "relay/relay_counters.hpp"
#include "support/metrics_scrape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarn::service {
namespace {

// The page's sample as a number, or -1 when the page does not have it.
std::int64_t Value(const std::string& page, const std::string& sample) {
  const auto lines = test::SampleLines(page);
  const auto it = lines.find(sample);
  return it == lines.end() ? -1 : std::stoll(it->second);
}

TEST(MetricsPage, RuleFamiliesOnlyWithARuleAndEachCounterUnderItsOwnLabels) {
  const std::string without = MetricsText(ScrapeFigures{});
  for (const char* absent : {"tarnbox_wsvnc_clipboard_dropped_total", "tarnbox_wsvnc_view_only_input_dropped_total"})
    EXPECT_EQ(without.find(absent), std::string::npos) << absent;

  ScrapeFigures with;
  with.session_rules = true;
  const struct {
    const char* sample;
    relay::Tally relay::RelaySlot::*tally;
  } cases[] = {
      {R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_server",reason="rule"})",
       &relay::RelaySlot::clipboard_to_server_denied},
      {R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_server",reason="size"})",
       &relay::RelaySlot::clipboard_to_server_too_big},
      {R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_viewer",reason="rule"})",
       &relay::RelaySlot::clipboard_to_viewer_denied},
      {R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_viewer",reason="size"})",
       &relay::RelaySlot::clipboard_to_viewer_too_big},
      {"tarnbox_wsvnc_view_only_input_dropped_total", &relay::RelaySlot::input_dropped},
  };
  const std::string before = MetricsText(with);
  // a different count for each, so that a counter shown under another's labels shows
  std::uint64_t n = 1;
  for (const auto& c : cases) {
    (relay::RelayCounters::Mine().*c.tally).Add(n);
    n *= 2;
  }
  const std::string after = MetricsText(with);
  n = 1;
  for (const auto& c : cases) {
    ASSERT_GE(Value(before, c.sample), 0) << c.sample;
    EXPECT_EQ(Value(after, c.sample) - Value(before, c.sample), static_cast<std::int64_t>(n)) << c.sample;
    n *= 2;
  }
  for (const char* head : {"# TYPE tarnbox_wsvnc_clipboard_dropped_total counter\n",
                           "# TYPE tarnbox_wsvnc_view_only_input_dropped_total counter\n"})
    EXPECT_NE(after.find(head), std::string::npos) << head;
}

}  // namespace
}  // namespace tarn::service
