// The filter stage on the viewer's stream: what a session's rules let through
// to the VNC server, the same however the viewer's WebSocket messages cut the
// stream, and nothing from a message it cannot read on.
#include "relay/viewer_filter.hpp"

#include "relay/relay_counters.hpp"
#include "relay/rfb_viewer_steps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::relay {
namespace {

// What the filter lets through of `payloads`, in order; `readable` false once it met what it cannot read.
Bytes Filtered(const SessionRules& rules, const std::vector<Bytes>& payloads, bool& readable) {
  ViewerFilter filter(rules);
  Bytes passed;
  readable = true;
  for (const Bytes& payload : payloads) {
    std::vector<boost::asio::const_buffer> out;
    filter.Begin(1);
    readable = filter.Pass(payload, out);
    // the filter's own bytes last until the next receive: copied out before it
    for (const auto& b : out) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      passed.insert(passed.end(), p, p + b.size());
    }
    if (!readable) break;
  }
  return passed;
}

const Bytes kSecurityNone = B({1});
const Bytes kNotShared = B({0});
const Bytes kShared = B({1});
// a browser viewer's list with the extended clipboard's pseudo-encoding among the others
const Bytes kEncodings =
    Cat({B({2, 0, 0, 3}), B({0, 0, 0, 7}), B({0xC0, 0xA1, 0xE5, 0xCE}), B({0xFF, 0xFF, 0xFF, 0x21})});
const Bytes kEncodingsStruck =
    Cat({B({2, 0, 0, 3}), B({0, 0, 0, 7}), B({0x7A, 0x7A, 0x7A, 0x7A}), B({0xFF, 0xFF, 0xFF, 0x21})});

Bytes Session(const Bytes& init, const Bytes& encodings, std::initializer_list<Bytes> messages) {
  Bytes s = Cat({kVersion38.bytes, kSecurityNone, init, kPixelFormat.bytes, encodings});
  for (const Bytes& m : messages) s.insert(s.end(), m.begin(), m.end());
  return s;
}

std::uint64_t Dropped(const RelayTotals& t) {
  return t.input_dropped + t.clipboard_to_server_denied + t.clipboard_to_server_too_big;
}

TEST(ViewerFilter, PassesWhatTheRulesAllowHoweverTheStreamIsCut) {
  const Bytes& ur = kUpdateRequest.bytes;
  const Bytes& ptr = kPointer.bytes;
  const Bytes& key = kKey.bytes;
  const Bytes& qkey = kQemuKey.bytes;
  const Bytes& cut = kCutText.bytes;  // "hello": 5 bytes
  const Bytes& ext = kCutTextExtended.bytes;
  const Bytes& fence = kFence.bytes;
  const Bytes sent = Session(kNotShared, kEncodings, {ur, ptr, key, qkey, cut, ext, fence, ptr, ur});

  SessionRules view_only;
  view_only.view_only = true;
  SessionRules shared;
  shared.force_shared = true;

  const struct {
    const char* name;
    SessionRules rules;
    Bytes passed;
    std::uint64_t dropped;  // messages counted as dropped, for one pass of the stream
  } cases[] = {
      {"view-only: no key, pointer or clipboard", view_only, Session(kNotShared, kEncodings, {ur, fence, ur}), 6},
      {"shared forced", shared, Session(kShared, kEncodings, {ur, ptr, key, qkey, cut, ext, fence, ptr, ur}), 0},
      {"no clipboard", Flowing(ClipboardFlow::kNone),
       Session(kNotShared, kEncodings, {ur, ptr, key, qkey, fence, ptr, ur}), 2},
      {"clipboard toward the viewer only", Flowing(ClipboardFlow::kToViewer),
       Session(kNotShared, kEncodings, {ur, ptr, key, qkey, fence, ptr, ur}), 2},
      {"clipboard toward the server only", Flowing(ClipboardFlow::kToServer), sent, 0},
      // under a cap the extended clipboard is struck, so the server never asks for it
      {"cap at the text's length", Capped(5),
       Session(kNotShared, kEncodingsStruck, {ur, ptr, key, qkey, cut, fence, ptr, ur}), 1},
      {"cap a byte short", Capped(4), Session(kNotShared, kEncodingsStruck, {ur, ptr, key, qkey, fence, ptr, ur}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayTotals before = ReadRelayCounters();
    bool readable = false;
    EXPECT_EQ(Filtered(c.rules, {sent}, readable), c.passed);
    EXPECT_TRUE(readable);
    EXPECT_EQ(Dropped(ReadRelayCounters()) - Dropped(before), c.dropped);
    for (const auto& payloads : EveryCut(sent)) {
      SCOPED_TRACE(payloads.size() == 2 ? "cut at " + std::to_string(payloads[0].size())
                                        : std::to_string(payloads.size()) + " payloads");
      ASSERT_EQ(Filtered(c.rules, payloads, readable), c.passed);
      ASSERT_TRUE(readable);
    }
  }
}

TEST(ViewerFilter, AClipboardTextOverTheCapIsDroppedWholeHoweverLong) {
  SessionRules rules;
  rules.clipboard_max_bytes = 65536;
  // 100000 bytes of pasted text in 1000-byte messages, then a pointer event
  std::vector<Bytes> payloads{Session(kNotShared, kEncodings, {}), B({6, 0, 0, 0, 0, 1, 0x86, 0xA0})};
  for (int i = 0; i < 100; ++i) payloads.emplace_back(1000, 'x');
  payloads.push_back(kPointer.bytes);
  bool readable = false;
  EXPECT_EQ(Filtered(rules, payloads, readable), Session(kNotShared, kEncodingsStruck, {kPointer.bytes}));
  EXPECT_TRUE(readable);
}

TEST(ViewerFilter, NothingOfAMessageItCannotReadGoesOn) {
  SessionRules rules;
  rules.view_only = true;
  const Bytes before = Session(kNotShared, kEncodings, {kUpdateRequest.bytes});
  const struct {
    const char* name;
    Bytes stopper;
  } cases[] = {
      {"unknown message type", B({99, 1, 2, 3})},
      // its first byte alone could be the extended key event's
      {"unknown subtype of the extended messages", B({255, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sent = Cat({before, c.stopper, kUpdateRequest.bytes});
    for (const auto& payloads : EveryCut(sent)) {
      bool readable = true;
      const Bytes passed = Filtered(rules, payloads, readable);
      EXPECT_FALSE(readable);
      // all that went on is a prefix of what came before the stopper
      ASSERT_LE(passed.size(), before.size());
      ASSERT_TRUE(std::equal(passed.begin(), passed.end(), before.begin()));
      if (payloads.size() == 1) {
        EXPECT_EQ(passed, before);
      }
    }
  }
}

}  // namespace
}  // namespace tarn::relay
