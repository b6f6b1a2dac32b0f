// The two pumps and the teardown: bytes exact in both directions, frames the
// endpoint answers itself, the frame rules, and the once-only close.
#include "support/raw_socket.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {
namespace {

std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

TEST(Pumps, VncBytesArriveAsBinaryMessagesOfAtMost2048InOrder) {
  Relay r;
  EXPECT_EQ(r.server.handler().RegisteredPeers(), 1u);
  const std::string data = Pattern(5000);
  r.vnc.Send(data);
  std::string joined;
  while (joined.size() < data.size()) {
    auto f = ReadFrame(r.viewer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 2);
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_GE(f->payload.size(), 1u);
    EXPECT_LE(f->payload.size(), 2048u);
    joined += f->payload;
  }
  EXPECT_TRUE(joined == data);
}

TEST(Pumps, ViewerMessagesReachVncByteForByte) {
  Relay r;
  // text travels like binary; an empty message writes nothing and the relay goes on
  r.viewer.Send(MakeFrame(1, "abc"));
  EXPECT_EQ(r.vnc.Read(3), "abc");
  r.viewer.Send(MakeFrame(2, ""));
  r.viewer.Send(MakeFrame(2, "xy"));
  EXPECT_EQ(r.vnc.Read(2), "xy");
  // several frames in one segment, a fragmented message, and a large frame
  const std::string big = Pattern(60000, 3);
  r.viewer.Send(MakeFrame(2, "1") + MakeFrame(2, "22") + MakeFrame(2, "33", false) + MakeFrame(0, "3", false) +
                MakeFrame(0, "3") + MakeFrame(2, big));
  const auto got = r.vnc.Read(7 + big.size());
  EXPECT_TRUE(got == "1223333" + big) << "payloads joined in order";
}

TEST(Pumps, FrameOfExactly65535BytesWithItsHeaderGetsThrough) {
  Relay r;
  const std::string payload = Pattern(65535 - 8, 5);  // 4-byte header with 16-bit length, 4-byte mask
  r.viewer.Send(MakeFrame(2, payload));
  EXPECT_TRUE(r.vnc.Read(payload.size()) == payload);
}

TEST(Pumps, LargeMessageSharingReadsWithTheNextFramesGetsThrough) {
  Relay r;
  // however the bytes fall into reads, frames within the limit all get through
  const std::string big = Pattern(64000, 6);
  std::string small;
  std::string stream = MakeFrame(2, big);
  for (int i = 0; i < 100; ++i) {
    const std::string piece = Pattern(16, 50 + i);
    small += piece;
    stream += MakeFrame(2, piece);
  }
  r.viewer.Send(stream);
  EXPECT_TRUE(r.vnc.Read(big.size() + small.size()) == big + small);
}

TEST(Pumps, BulkBothWaysStaysExact) {
  Relay r;
  const std::string down = Pattern(300000, 1);
  std::string up_expected;
  std::thread vnc_writer([&] { r.vnc.Send(down); });
  std::string got_down;
  for (int i = 0; i < 40; ++i) {
    std::string msg = Pattern(1024 + i, 100 + i);
    up_expected += msg;
    r.viewer.Send(MakeFrame(2, msg));
  }
  while (got_down.size() < down.size()) {
    auto f = ReadFrame(r.viewer);
    ASSERT_TRUE(f);
    got_down += f->payload;
  }
  vnc_writer.join();
  EXPECT_TRUE(got_down == down);
  EXPECT_TRUE(r.vnc.Read(up_expected.size()) == up_expected);
}

TEST(Pumps, PingIsAnsweredAndVncSeesNothing) {
  Relay r;
  r.viewer.Send(MakeFrame(9, "xyz"));
  auto f = ReadFrame(r.viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 10);
  EXPECT_EQ(f->payload, "xyz");
  r.viewer.Send(MakeFrame(10, "unsolicited") + MakeFrame(2, "after"));
  EXPECT_EQ(r.vnc.Read(5), "after") << "ping and pong payloads never reach the VNC server";
}

TEST(Pumps, VncClosingGivesTheViewerANormalCloseThenTcpClose) {
  Relay r;
  r.vnc.Close();
  std::string rest;
  EXPECT_TRUE(r.viewer.ReadToClose(rest));
  EXPECT_EQ(rest, std::string("\x88\x07\x03\xE8"
                              "close",
                              9));
  EXPECT_TRUE(r.Ended());
  const std::string line = r.server.log().WaitFor("close VNC:");
  EXPECT_NE(line.find("from=" + r.vnc_listener.address()), std::string::npos) << line;
  EXPECT_NE(line.find("err=EOF"), std::string::npos) << line;
}

TEST(Pumps, ViewerCloseIsEchoedOnce) {
  Relay r;
  r.viewer.Send(MakeFrame(8, ClosePayload(1000, "bye")));
  auto f = ReadFrame(r.viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, ClosePayload(1000, "bye"));
  std::string rest;
  EXPECT_TRUE(r.viewer.ReadToClose(rest));
  EXPECT_EQ(rest, "") << "no second close frame follows";
  EXPECT_TRUE(r.vnc.WaitClosed());
  EXPECT_TRUE(r.Ended());
  const std::string line = r.server.log().WaitFor("close VNC:");
  EXPECT_NE(line.find("err=[1000]bye"), std::string::npos) << line;
  EXPECT_NE(line.find("source=127.0.0.1:"), std::string::npos) << line;
  EXPECT_EQ(r.server.log().Count("close VNC:"), 1);
}

TEST(Pumps, CloseWithoutStatusReports1005) {
  Relay r;
  r.viewer.Send(MakeFrame(8, ""));
  auto f = ReadFrame(r.viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_NE(r.server.log().WaitFor("close VNC:").find("err=[1005]No close status code specified by peer"),
            std::string::npos);
}

struct RuleCase {
  const char* name;
  std::string frames;
  std::uint16_t code;
  std::string reason;
};

class FrameRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FrameRules, BrokenRuleGetsCloseFrameAndEndsRelay) {
  const auto& c = GetParam();
  Relay r;
  r.viewer.Send(c.frames);
  auto f = ReadFrame(r.viewer);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, ClosePayload(c.code, c.reason));
  EXPECT_TRUE(r.viewer.WaitClosed());
  EXPECT_TRUE(r.vnc.WaitClosed());
  EXPECT_TRUE(r.Ended());
  EXPECT_NE(r.server.log().WaitFor("close VNC:").find("err=[" + std::to_string(c.code) + "]" + c.reason),
            std::string::npos);
}

std::string Fragments(std::size_t total, std::size_t piece) {
  std::string out = MakeFrame(2, std::string(piece, 'a'), false);
  for (std::size_t sent = piece; sent < total; sent += piece)
    out += MakeFrame(0, std::string(piece, 'b'), sent + piece >= total);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameRules,
    ::testing::Values(
        RuleCase{"unmasked", MakeFrame(2, "x", true, false), 1002, "Protocol error: Frame not masked"},
        RuleCase{"big_ping", MakeFrame(9, std::string(126, 'p')), 1009, "The control frame message too big"},
        RuleCase{"lone_continuation", MakeFrame(0, "c"), 1002, "Protocol error: Unexpected continuation frame"},
        RuleCase{"continuation_after_empty_start", MakeFrame(2, "", false) + MakeFrame(0, "c"), 1002,
                 "Protocol error: Unexpected continuation frame"},
        RuleCase{"fragmented_too_big", Fragments(70000, 1000), 1009, "The message is too big"},
        RuleCase{"new_frame_mid_message", MakeFrame(2, "a", false) + MakeFrame(2, "b"), 1002,
                 "Protocol error: Unexpected new frame"},
        RuleCase{"second_empty_start", MakeFrame(1, "", false) + MakeFrame(2, "b", false), 1002,
                 "Protocol error: more new fragmented"},
        RuleCase{"fragmented_close", MakeFrame(8, ClosePayload(1000, ""), false), 1003,
                 "Unsupported: Fragmented close"},
        RuleCase{"close_bad_utf8", MakeFrame(8, ClosePayload(1000, "\xC3\x28")), 1002,
                 "Protocol error: Invalid UTF-8 in close"},
        RuleCase{"fragmented_ping", MakeFrame(9, "p", false), 1003, "Unsupported: Fragmented ping"},
        RuleCase{"fragmented_pong", MakeFrame(10, "p", false), 1003, "Unsupported: Fragmented pong"},
        RuleCase{"opcode_3", MakeFrame(3, "x"), 1003, "Unsupported: Unknown opcode 0x03"},
        RuleCase{"opcode_15", MakeFrame(15, "x"), 1003, "Unsupported: Unknown opcode 0x0f"}),
    [](const auto& info) { return std::string(info.param.name); });

// How the viewer's connection ended once its data was read: "eof" for an
// orderly end, the error's text for a reset, "open" if it did not end in time.
std::string EndSeen(int fd, std::chrono::milliseconds timeout = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "open";
    char sink[65536];
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0) return std::strerror(errno);
    if (n > 0) continue;
    // a reset that came after the end of stream is seen only as the socket's error
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? "eof" : std::strerror(err);
  }
}

struct ClosingCase {
  const char* name;
  std::function<void(Relay&)> end;  // what makes the service close the viewer's connection, with more on the way
  std::string close_payload;        // the close frame the viewer must read
};
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ViewerStillSending : public ::testing::TestWithParam<ClosingCase> {};

// A viewer that goes on sending after the service's close frame (its fragments
// were on the way) must not be reset: a reset can overtake the close frame.
TEST_P(ViewerStillSending, AfterTheCloseFrameIsReadUntilItStopsThenEndsInOrder) {
  const auto& c = GetParam();
  // a few rounds: a reset shows or not depending on how the two sides interleave
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Relay r;
    c.end(r);
    auto f = ReadFrame(r.viewer);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, 8);
    EXPECT_EQ(f->payload, c.close_payload);
    EXPECT_TRUE(r.viewer.Send(std::string(64 * 1024, 'm'))) << "the service reset the connection under the viewer";
    r.viewer.ShutdownWrite();
    EXPECT_EQ(EndSeen(r.viewer.fd()), "eof");
    // the VNC side is closed by the relay (unless the test closed it first)
    if (r.vnc.valid()) {
      EXPECT_TRUE(r.vnc.WaitClosed());
    }
    EXPECT_TRUE(r.Ended());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ViewerStillSending,
    ::testing::Values(ClosingCase{"message_too_big", [](Relay& r) { r.viewer.Send(Fragments(70000, 1000)); },
                                  ClosePayload(1009, "The message is too big")},
                      ClosingCase{
                          "rule_broken",
                          [](Relay& r) { r.viewer.Send(MakeFrame(3, "x") + MakeFrame(2, std::string(60000, 'm'))); },
                          ClosePayload(1003, "Unsupported: Unknown opcode 0x03")},
                      ClosingCase{"vnc_server_ended", [](Relay& r) { r.vnc.Close(); }, ClosePayload(1000, "close")},
                      ClosingCase{"viewer_closed",
                                  [](Relay& r) {
                                    r.viewer.Send(MakeFrame(8, ClosePayload(1000, "bye")) +
                                                  MakeFrame(2, std::string(60000, 'm')));
                                  },
                                  ClosePayload(1000, "bye")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pumps, SilentViewerAfterTheCloseFrameIsLetGoWithinTheTimeLimit) {
  Relay r(300ms);
  r.vnc.Close();
  auto f = ReadFrame(r.viewer);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->opcode, 8);
  EXPECT_EQ(EndSeen(r.viewer.fd()), "eof") << "the write side is shut right after the close frame";
  // the viewer never answers: once the service lets go of its socket, a byte sent is answered with a reset
  EXPECT_TRUE(RelayServer::Eventually([&] {
    if (r.viewer.TrySend("z") < 0) return true;
    char b;
    return ::recv(r.viewer.fd(), &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
  })) << "the closing connection was never released";
}

TEST(Pumps, FrameOver65535BytesClosesWithoutCloseFrame) {
  // 65530: payload within the limit, but the frame with its header is not;
  // 65536: the whole frame can arrive within one read past the limit
  for (const std::size_t size : {std::size_t{65530}, std::size_t{65536}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    Relay r;
    r.viewer.Send(MakeFrame(2, std::string(size, 'z')));
    std::string rest;
    EXPECT_TRUE(r.viewer.ReadToClose(rest));
    EXPECT_EQ(rest, "") << "no close frame, just the TCP close";
    EXPECT_TRUE(r.Ended());
    EXPECT_NE(r.server.log().WaitFor("close VNC:").find("err=the received message is too big: "), std::string::npos);
    EXPECT_EQ(r.vnc.Buffered(), 0u);
  }
}

TEST(Pumps, BothSidesEndingAtOnceTearDownOnce) {
  Relay r;
  r.viewer.Send(MakeFrame(8, ClosePayload(1000, "bye")));
  r.vnc.Close();
  std::string rest;
  EXPECT_TRUE(r.viewer.ReadToClose(rest));
  // one close frame at most, whichever side won
  int close_frames = 0;
  for (std::size_t i = 0; i + 1 < rest.size();) {
    if (static_cast<std::uint8_t>(rest[i]) == 0x88) ++close_frames;
    i += 2 + static_cast<std::uint8_t>(rest[i + 1]);
  }
  EXPECT_LE(close_frames, 1);
  EXPECT_TRUE(r.Ended());
  RelayServer::Eventually([&] { return r.server.log().Count("close VNC:") > 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.server.log().Count("close VNC:"), 1);
}

// A logger that fails on the close line: an error thrown inside the target
// pump, as the VNC server's end is torn down.
class FailingCloseLogger : public relay::Logger {
 public:
  void Debugf(const std::string&) override {}
  void Errorf(const std::string&) override {}
  void Infof(const std::string& m) override {
    if (m.starts_with("close VNC:")) throw std::runtime_error("logger failed");
  }
  void Warnf(const std::string&) override {}
};

// Records each thrown error a pump reports, as "<side> <addr>: <what>".
class PumpFailures : public relay::RelayEvents {
 public:
  void PumpFailed(relay::EndedBy side, std::string_view addr, std::string_view what) override {
    std::lock_guard lock(mu_);
    told_.push_back(fmt::format("{} {}: {}", side == relay::EndedBy::kViewer ? "viewer" : "vnc", addr, what));
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> told_;
};

TEST(Pumps, ErrorThrownInTheTargetPumpEndsThatRelayAlone) {
  Listener vnc_listener;
  FixedResolver resolver{vnc_listener.address()};
  auto cfg = TestConfig(resolver.Func(), 2000ms);
  cfg.Logger = std::make_shared<FailingCloseLogger>();
  auto failures = std::make_shared<PumpFailures>();
  cfg.Events = failures;
  RelayServer server(cfg);
  auto [viewer, vnc] = Admit(server, vnc_listener);
  auto [other_viewer, other_vnc] = Admit(server, vnc_listener);

  vnc.Close();
  std::string rest;
  EXPECT_TRUE(viewer.ReadToClose(rest)) << "the failed relay's viewer is closed";
  EXPECT_TRUE(RelayServer::Eventually([&] {
    return server.handler().Connections() == 1 && server.handler().RegisteredPeers() == 1;
  })) << "the failed relay leaves the registry; the other stays";
  // the service learns of the error as an event, told once, naming the VNC server's end
  EXPECT_TRUE(RelayServer::Eventually([&] { return !failures->Told().empty(); }));
  EXPECT_EQ(failures->Told(), std::vector<std::string>{"vnc " + vnc_listener.address() + ": logger failed"});

  // the other relay and new admissions go on
  other_vnc.Send("still here");
  auto f = ReadFrame(other_viewer);
  while (f && f->opcode == 9) f = ReadFrame(other_viewer);  // the sweep's pings may come first
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still here");
  auto [third_viewer, third_vnc] = Admit(server, vnc_listener);
  third_viewer.Send(MakeFrame(2, "new"));
  EXPECT_EQ(third_vnc.Read(3), "new");
}

}  // namespace
}  // namespace tarn::test
