// The filter stage on the VNC server's stream: a clipboard text that may not
// reach the viewer is dropped whole, the same however the server's reads cut
// the stream, a clipboard head cut across reads included; everything else
// passes byte for byte.
#include "relay/server_filter.hpp"

#include "relay/relay_counters.hpp"
#include "relay/rfb_viewer_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::relay {
namespace {

// What the filter lets through of the server's `reads`, in order, each read
// placed as the target pump places it (room for a held head before it).
Bytes Filtered(const SessionRules& rules, const std::vector<Bytes>& reads, bool& readable) {
  ServerFilter filter(rules);
  // what a noVNC viewer answered, told as the viewer's pump tells it
  filter.Reader().ViewerVersion(8);
  filter.Reader().ViewerSecurityType(1);
  Bytes passed;
  for (const Bytes& read : reads) {
    Bytes buf(ServerFilter::kHeldRoom + read.size());
    std::copy(read.begin(), read.end(), buf.begin() + ServerFilter::kHeldRoom);
    const auto out = filter.Pass(buf.data() + ServerFilter::kHeldRoom, read.size());
    passed.insert(passed.end(), out.begin(), out.end());
  }
  readable = !filter.Stopped();
  return passed;
}

// the server's side of a session with security None: version, types, result, init (4x3, 32 bpp, "desk")
const Bytes kServerHandshake =
    Cat({Text("RFB 003.008\n"), B({1, 1}), B({0, 0, 0, 0}), B({0, 4, 0, 3}),
         B({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}), B({0, 0, 0, 4}), Text("desk")});
// one raw 1x1 rectangle at 32 bpp
const Bytes kUpdate = Cat({B({0, 0, 0, 1}), B({0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}), B({1, 2, 3, 4})});
const Bytes kBell = B({2});
const Bytes kCut = Cat({B({3, 0, 0, 0, 0, 0, 0, 5}), Text("hello")});
const Bytes kCutExtended = Cat({B({3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8}), B({0x01, 0, 0, 1, 0, 0, 0, 0x10})});

Bytes Stream(std::initializer_list<Bytes> messages) {
  Bytes s = kServerHandshake;
  for (const Bytes& m : messages) s.insert(s.end(), m.begin(), m.end());
  return s;
}

TEST(ServerFilter, DropsTheClipboardTheRulesForbidHoweverTheReadsCutIt) {
  const Bytes sent = Stream({kUpdate, kCut, kBell, kCutExtended, kUpdate, kCut});
  const struct {
    const char* name;
    SessionRules rules;
    Bytes passed;
    std::uint64_t dropped;
  } cases[] = {
      {"toward the server only", Flowing(ClipboardFlow::kToServer), Stream({kUpdate, kBell, kUpdate}), 3},
      {"no clipboard", Flowing(ClipboardFlow::kNone), Stream({kUpdate, kBell, kUpdate}), 3},
      {"toward the viewer", Flowing(ClipboardFlow::kToViewer), sent, 0},
      // under a cap the viewer never asked for the extended clipboard
      {"cap at the text's length", Capped(5), Stream({kUpdate, kCut, kBell, kUpdate, kCut}), 1},
      {"cap a byte short", Capped(4), Stream({kUpdate, kBell, kUpdate}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dropped = [] {
      const RelayTotals t = ReadRelayCounters();
      return t.clipboard_to_viewer_denied + t.clipboard_to_viewer_too_big;
    };
    const std::uint64_t before = dropped();
    bool readable = false;
    EXPECT_EQ(Filtered(c.rules, {sent}, readable), c.passed);
    EXPECT_TRUE(readable);
    EXPECT_EQ(dropped() - before, c.dropped);
    for (const auto& reads : EveryCut(sent)) {
      SCOPED_TRACE(reads.size() == 2 ? "cut at " + std::to_string(reads[0].size())
                                     : std::to_string(reads.size()) + " reads");
      ASSERT_EQ(Filtered(c.rules, reads, readable), c.passed);
      ASSERT_TRUE(readable);
    }
  }
}

TEST(ServerFilter, PassesWhatComesBeforeWhatItCannotReadAndNothingAfter) {
  SessionRules rules;
  rules.clipboard = ClipboardFlow::kNone;
  // message type 77 is no server message
  const Bytes sent = Stream({kUpdate, B({77, 0, 0, 0}), kCut});
  for (const auto& reads : EveryCut(sent)) {
    bool readable = true;
    const Bytes passed = Filtered(rules, reads, readable);
    EXPECT_FALSE(readable);
    const Bytes before = Stream({kUpdate});
    ASSERT_LE(passed.size(), before.size());
    ASSERT_TRUE(std::equal(passed.begin(), passed.end(), before.begin()));
  }
}

}  // namespace
}  // namespace tarn::relay
