#include "relay/rfb_input_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One client message (or handshake step) and whether it is a person's input.
struct Step {
  Bytes bytes;
  bool input;
};

const Step kVersion38{Text("RFB 003.008\n"), false};
const Step kClientInit{B({1}), false};
const Step kPixelFormat{Cat({B({0, 0, 0, 0}), B({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0})}), false};
// noVNC's encodings list: many pseudo-encodings, negative numbers included
const Step kEncodings{Cat({B({2, 0, 0, 3}), B({0, 0, 0, 7}), B({0xFF, 0xFF, 0xFE, 0xFC}), B({0xFF, 0xFF, 0xFF, 0x21})}),
                      false};
const Step kUpdateRequest{B({3, 1, 0, 0, 0, 0, 4, 0, 3, 0}), false};
const Step kPointer{B({5, 1, 0, 10, 0, 20}), true};
const Step kKey{B({4, 1, 0, 0, 0, 0, 0xFF, 0x0D}), true};
const Step kQemuKey{B({255, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0x1E}), true};
const Step kCutText{Cat({B({6, 0, 0, 0, 0, 0, 0, 5}), Text("hello")}), true};
// the extended clipboard's negative length: -(4 + 3) bytes follow
const Step kCutTextExtended{Cat({B({6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF9}), B({0, 0, 0, 1, 'a', 'b', 'c'})}), true};
const Step kFence{Cat({B({248, 0, 0, 0, 0x80, 0, 0, 3, 4}), B({1, 2, 3, 4})}), false};
const Step kContinuous{B({150, 1, 0, 0, 0, 0, 4, 0, 3, 0}), false};
const Step kDesktopSize{Cat({B({251, 0, 4, 0, 3, 0, 2, 0}), Zeros(32)}), false};
const Step kXvp{B({250, 0, 1, 2}), false};

std::vector<Step> NoVncSession(bool vnc_auth) {
  std::vector<Step> s{kVersion38};
  if (vnc_auth) {
    s.push_back({B({2}), false});
    s.push_back({Bytes(16, 0xAB), false});
  } else {
    s.push_back({B({1}), false});
  }
  for (const Step& m :
       {kClientInit, kPixelFormat, kEncodings, kUpdateRequest, kFence, kContinuous, kUpdateRequest, kPointer,
        kUpdateRequest, kKey, kQemuKey, kDesktopSize, kCutText, kCutTextExtended, kXvp, kPointer, kUpdateRequest})
    s.push_back(m);
  return s;
}

Bytes Flatten(const std::vector<Step>& steps) {
  Bytes out;
  for (const auto& s : steps) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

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
  const Bytes piece(1000, 'x');
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(r.Feed(piece));
  EXPECT_FALSE(r.Feed(kUpdateRequest.bytes));
  // an encodings list of 65535 entries is chatter however it is cut
  EXPECT_FALSE(r.Feed(B({2, 0, 0xFF, 0xFF})));
  const Bytes encodings(65535 * 4, 0xFF);
  EXPECT_FALSE(r.Feed({encodings.data(), 7}));
  EXPECT_FALSE(r.Feed({encodings.data() + 7, encodings.size() - 7}));
  EXPECT_TRUE(r.Feed(kPointer.bytes));
  EXPECT_FALSE(r.Stopped());
}

}  // namespace
}  // namespace tarn::relay
