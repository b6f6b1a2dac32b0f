/*
 * Drives one RfbInputReader through viewer-to-server byte streams and checks what Feed answers:
 * true when the bytes it was given count as user input, false when they are protocol chatter. The
 * reader keeps its place between calls, so steps must be fed in session order and a new session
 * takes a new reader. Once it meets something it cannot follow it stops, notes why, and answers
 * true from then on.
 */
#include "relay/rfb_input_reader.hpp"
#include "relay/rfb_viewer_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::relay {
namespace {

TEST(RfbInputReader, TellsInputFromChatterStepByStep) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {{"none", NoVncSession(false)}, {"vnc auth", NoVncSession(true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // each step fed whole, then each step byte by byte: the same answer
    RfbInputReader whole, bytewise;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(whole.Feed(s.bytes), s.input) << "step " << i;
      bool any = false;
      // Feed stands left of the || so that it runs for each byte. With any first, the bytes after
      // the first true would be skipped and the reader would fall out of step with the stream.
      for (std::uint8_t b : s.bytes) any = bytewise.Feed({&b, 1}) || any;
      EXPECT_EQ(any, s.input) << "step " << i;
    }
    EXPECT_FALSE(whole.Stopped());
    EXPECT_FALSE(bytewise.Stopped());
    EXPECT_EQ(whole.StopNote(), "");
  }
}

TEST(RfbInputReader, AnySplitOfTheStreamLeavesItInStep) {
  const Bytes stream = Flatten(NoVncSession(true));
  // The cuts at 0 and at the full size make one of the two feeds empty, which must leave the
  // reader in step too.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    RfbInputReader r;
    r.Feed({stream.data(), cut});
    r.Feed({stream.data() + cut, stream.size() - cut});
    ASSERT_FALSE(r.Stopped()) << "cut at " << cut;
    // still on a message boundary: an update request is chatter, a key is input
    EXPECT_FALSE(r.Feed(kUpdateRequest.bytes)) << "cut at " << cut;
    EXPECT_TRUE(r.Feed(kKey.bytes)) << "cut at " << cut;
  }
}

TEST(RfbInputReader, StopsAtWhatItCannotFollowAndCountsEverythingAfter) {
  const struct {
    const char* name;
    Bytes before;  // read normally
    Bytes stopper;
    std::string note;
  } cases[] = {
      {"security type VeNCrypt", Text("RFB 003.008\n"), B({19}), "every viewer byte counts as input: security type 19"},
      {"security type invalid", Text("RFB 003.007\n"), B({0}), "every viewer byte counts as input: security type 0"},
      {"version 3.3",
       {},
       Text("RFB 003.003\n"),
       "every viewer byte counts as input: the RFB version is not 3.7 or 3.8"},
      {"not RFB",
       {},
       Text("GET / HTTP/1.1\r\n"),
       "every viewer byte counts as input: the RFB version is not 3.7 or 3.8"},
      {"unknown message", Flatten({kVersion38, {B({1}), false}, kClientInit, kPixelFormat}), B({252, 0, 0, 0}),
       "every viewer byte counts as input: client message type 252"},
      {"qemu audio", Flatten({kVersion38, {B({1}), false}, kClientInit}), B({255, 1, 0, 0}),
       "every viewer byte counts as input: client message type 255 subtype 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RfbInputReader r;
    // For the two version cases this is an empty feed, which must count as no input and must not
    // stop the reader.
    EXPECT_FALSE(r.Feed(c.before));
    EXPECT_FALSE(r.Stopped());
    EXPECT_TRUE(r.Feed(c.stopper));
    EXPECT_TRUE(r.Stopped());
    EXPECT_EQ(r.StopNote(), c.note);
    EXPECT_TRUE(r.Feed(kUpdateRequest.bytes));
    EXPECT_TRUE(r.Feed(B({0})));
  }
}

TEST(RfbInputReader, LongBodiesAreSteppedOverAcrossFeeds) {
  RfbInputReader r;
  ASSERT_FALSE(r.Feed(Flatten({kVersion38, {B({1}), false}, kClientInit})));
  // 100000 bytes of pasted text arrive in pieces: all input, and the next message is read right
  EXPECT_TRUE(r.Feed(B({6, 0, 0, 0, 0, 1, 0x86, 0xA0})));
  // The length sent above is 0x000186A0, or 100000, so 100 pieces of 1000 end exactly on the
  // message boundary.
  const Bytes piece(1000, 'x');
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(r.Feed(piece));
  EXPECT_FALSE(r.Feed(kUpdateRequest.bytes));
  // an encodings list of 65535 entries is chatter however it is cut
  EXPECT_FALSE(r.Feed(B({2, 0, 0xFF, 0xFF})));
  const Bytes encodings(65535 * 4, 0xFF);
  // Seven bytes end inside the second 4-byte entry, so the cut is not on an entry boundary.
  EXPECT_FALSE(r.Feed({encodings.data(), 7}));
  EXPECT_FALSE(r.Feed({encodings.data() + 7, encodings.size() - 7}));
  EXPECT_TRUE(r.Feed(kPointer.bytes));
  EXPECT_FALSE(r.Stopped());
}

}  // namespace
}  // namespace tarn::relay
