/*
 * Replays scripted viewer byte streams through the security handshake that offers a viewer only
 * type None, and checks its answers, its outcome, its failure text and the bytes it leaves unread.
 * One table holds the streams, and each is played again for every way of cutting it that the split
 * helper yields. The expected results don't depend on the cut, so a handshake that relied on
 * message boundaries would fail here.
 */
#include "relay/viewer_none_handshake.hpp"

#include "relay/handshake_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::test {
namespace {

using relay::ViewerNoneHandshake;
using relay::rfb::Outcome;

const Bytes kClientInit = B({1});  // shared
// Type 2, a padding byte, a count of 1 and one four-byte encoding: what an eager viewer may send
// right behind its ClientInit.
const Bytes kSetEncodings = B({2, 0, 0, 1, 0, 0, 0, 7});

TEST(ViewerNoneHandshake, OffersNoneAndStopsAtClientInitAtEverySplit) {
  const struct {
    const char* name;
    Bytes viewer;  // all the viewer sends after the greeting
    Bytes sent;    // all the gateway must answer after it
    Outcome outcome;
    // Empty on success; otherwise the whole text, compared exactly.
    std::string failure;
    // On success this starts at ClientInit, which the handshake must not consume: in the first
    // case 12 version bytes and 1 choice byte are used, and 9 of the 22 remain. Failed cases
    // expect it empty, even with 16 bytes sent behind the refused choice.
    Bytes leftover;
  } cases[] = {
      {"3.8 takes None", Cat({Text("RFB 003.008\n"), B({1}), kClientInit, kSetEncodings}), Cat({B({1, 1}), U32(0)}),
       Outcome::kDone, "", Cat({kClientInit, kSetEncodings})},
      {"3.7 takes None: no SecurityResult", Cat({Text("RFB 003.007\n"), B({1}), kClientInit}), B({1, 1}),
       Outcome::kDone, "", kClientInit},
      {"3.3 is told None", Cat({Text("RFB 003.003\n"), kClientInit}), U32(1), Outcome::kDone, "", kClientInit},
      {"3.6 read as 3.3", Cat({Text("RFB 003.006\n"), kClientInit}), U32(1), Outcome::kDone, "", kClientInit},

      {"3.8 picks VNC Authentication: told why",
       Cat({Text("RFB 003.008\n"), B({2}), Bytes(16, 0xAB)}),
       Cat({B({1, 1}), U32(1), Reason("the gateway offers only security type None")}),
       Outcome::kFailed,
       "security type: the viewer chose 2, not None",
       {}},
      {"3.7 picks VNC Authentication",
       Cat({Text("RFB 003.007\n"), B({2})}),
       B({1, 1}),
       Outcome::kFailed,
       "security type: the viewer chose 2, not None",
       {}},
      {"3.8 picks invalid 0",
       Cat({Text("RFB 003.008\n"), B({0})}),
       Cat({B({1, 1}), U32(1), Reason("the gateway offers only security type None")}),
       Outcome::kFailed,
       "security type: the viewer chose 0, not None",
       {}},
      {"HTTP, not RFB",
       Text("GET / HTTP/1.1\r\n"),
       {},
       Outcome::kFailed,
       R"(version: "GET / HTTP/1" is not an RFB version)",
       {}},
      {"binary garbage",
       B({0x16, 3, 1, 2, 0, 1, 0, 1, 0xfc, 3, 3, 0x41}),
       {},
       Outcome::kFailed,
       R"(version: "???????????A" is not an RFB version)",
       {}},
      {"above the 3.8 offered",
       Text("RFB 003.009\n"),
       {},
       Outcome::kFailed,
       "version: RFB 003.009 is not one the gateway speaks (3.3 to 3.8)",
       {}},
      {"4.0",
       Text("RFB 004.000\n"),
       {},
       Outcome::kFailed,
       "version: RFB 004.000 is not one the gateway speaks (3.3 to 3.8)",
       {}},
      {"older than 3.3",
       Text("RFB 003.002\n"),
       {},
       Outcome::kFailed,
       "version: RFB 003.002 is not one the gateway speaks (3.3 to 3.8)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cuts : Splits(c.viewer.size())) {
      // A new handshake for each split, so no state carries over from the last one.
      ViewerNoneHandshake hs;
      const Played got = Play(hs, c.viewer, cuts);
      const std::string where = SplitName(cuts);
      // A wrong outcome ends the whole test, as the checks below would then mean little.
      ASSERT_EQ(got.outcome, c.outcome) << where << ": " << hs.Failure();
      EXPECT_EQ(got.sent, c.sent) << where;
      EXPECT_EQ(got.leftover, c.leftover) << where;
      EXPECT_EQ(hs.Failure(), c.failure) << where;
    }
  }
}

}  // namespace
}  // namespace tarn::test
