// The load tool's own checks: the pattern checker must catch every way a
// relay can damage a stream, and the viewer's frame reader must see the
// server's frames whole however the bytes are split; the scale run's count of
// a relay's sockets left open must not miss one or count a stranger, and its
// reading of the keepalive sweep must neither merge two passes nor split one.
#include "pattern_check.hpp"
#include "ping_passes.hpp"
#include "proc_sockets.hpp"
#include "relay_ends.hpp"
#include "viewer_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::bench {
namespace {

std::vector<std::uint8_t> Stream(std::uint64_t from, std::size_t n) {
  const std::uint8_t* p = PatternAt(from);
  return {p, p + n};
}

TEST(PatternChecker, AcceptsTheStreamInAnyChunking) {
  const auto s = Stream(0, 10000);
  for (std::size_t chunk : {1u, 7u, 251u, 2048u, 10000u}) {
    PatternChecker c;
    for (std::size_t at = 0; at < s.size(); at += chunk)
      ASSERT_TRUE(c.Feed({s.data() + at, std::min(chunk, s.size() - at)})) << "chunk " << chunk;
    EXPECT_EQ(c.count(), s.size());
  }
}

// Each damage is a stream as a faulty relay would deliver it, and where the checker must stop.
TEST(PatternChecker, CatchesDamageAtTheFirstWrongByte) {
  auto base = Stream(0, 5000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> got;
    std::uint64_t first_bad;
  };
  std::vector<Case> cases;
  {  // a lost 2048-byte read
    auto v = base;
    v.erase(v.begin() + 1000, v.begin() + 3048);
    cases.push_back({"lost read", v, 1000});
  }
  {  // a read delivered twice
    auto v = base;
    v.insert(v.begin() + 3048, base.begin() + 1000, base.begin() + 3048);
    cases.push_back({"repeated read", v, 3048});
  }
  {  // two reads swapped
    auto v = base;
    std::vector<std::uint8_t> a(base.begin() + 0, base.begin() + 2048), b(base.begin() + 2048, base.begin() + 4096);
    std::copy(b.begin(), b.end(), v.begin());
    std::copy(a.begin(), a.end(), v.begin() + 2048);
    cases.push_back({"swapped reads", v, 0});
  }
  {  // one flipped byte
    auto v = base;
    v[4321] ^= 0x01;
    cases.push_back({"flipped byte", v, 4321});
  }
  {  // a mask left on: the relay forgot to unmask
    auto v = base;
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    for (std::size_t i = 2000; i < 3024; ++i) v[i] ^= mask[i & 3];
    cases.push_back({"still masked", v, 2000});
  }
  for (const auto& c : cases) {
    PatternChecker k;
    for (std::size_t at = 0; at < c.got.size(); at += 700)
      k.Feed({c.got.data() + at, std::min<std::size_t>(700, c.got.size() - at)});
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(*k.first_bad(), c.first_bad) << c.name;
  }
}

struct Collect {
  std::vector<std::uint8_t> data;
  std::vector<std::pair<WsOp, std::string>> controls;
  void OnData(std::span<const std::uint8_t> d) { data.insert(data.end(), d.begin(), d.end()); }
  void OnControl(WsOp op, std::span<const std::uint8_t> p) {
    controls.emplace_back(op, std::string(p.begin(), p.end()));
  }
};

std::vector<std::uint8_t> ServerFrame(std::uint8_t first, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f{first};
  const std::size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Every length form, an empty message and a ping between data frames, split at every byte.
TEST(ServerFrameReader, ReassemblesAnySplit) {
  std::vector<std::uint8_t> wire, want;
  for (std::size_t n : {5u, 0u, 300u, 70000u}) {
    auto p = Stream(want.size(), n);
    auto f = ServerFrame(0x82, p);
    wire.insert(wire.end(), f.begin(), f.end());
    want.insert(want.end(), p.begin(), p.end());
    if (n == 0) {
      auto ping = ServerFrame(0x89, {'p', 'i', 'n', 'g'});
      wire.insert(wire.end(), ping.begin(), ping.end());
    }
  }
  for (std::size_t split = 1; split < 600; split += 37) {
    ServerFrameReader r;
    Collect c;
    for (std::size_t at = 0; at < wire.size(); at += split)
      ASSERT_TRUE(r.Feed({wire.data() + at, std::min(split, wire.size() - at)}, c)) << r.error();
    EXPECT_EQ(c.data, want) << "split " << split;
    ASSERT_EQ(c.controls.size(), 1u);
    EXPECT_EQ(c.controls[0].first, WsOp::Ping);
    EXPECT_EQ(c.controls[0].second, "ping");
  }
}

TEST(ServerFrameReader, RefusesFramesNoServerMaySend) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
  };
  const std::vector<Case> cases = {
      {"masked", {0x82, 0x81, 1, 2, 3, 4, 9}},
      {"reserved bit", {0xC2, 0x01, 9}},
      {"long ping", ServerFrame(0x89, std::vector<std::uint8_t>(126, 'x'))},
      {"fragmented ping", {0x09, 0x00}},
  };
  for (const auto& c : cases) {
    ServerFrameReader r;
    Collect sink;
    EXPECT_FALSE(r.Feed(c.wire, sink)) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
}

TEST(ClientFrames, MaskedWithTheRightLengthForm) {
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    std::vector<std::uint8_t> f;
    const auto p = Stream(0, n);
    AppendClientFrame(f, WsOp::Binary, p, mask);
    const std::size_t head = n <= 125 ? 6 : n <= 0xFFFF ? 8 : 14;
    ASSERT_EQ(f.size(), head + n) << n;
    EXPECT_EQ(f[0], 0x82);
    EXPECT_TRUE(f[1] & 0x80) << n;
    for (std::size_t i = 0; i < n; i += 97) ASSERT_EQ(f[head + i] ^ mask[i & 3], p[i]) << n << " at " << i;
  }
}

// The viewer end both tools share: a ping is answered with a masked pong of
// the same payload, a close frame is noted, data goes on in order, and a
// control opcode no server may use breaks the stream.
TEST(RelayEnds, AnswersPingsNotesTheCloseAndRefusesStrangeOpcodes) {
  boost::asio::io_context ioc;
  RelayEnds r(ioc, 7);
  std::vector<std::uint8_t> wire, got;
  for (const auto& f : {ServerFrame(0x82, {'a', 'b'}), ServerFrame(0x89, {'p', '1'}), ServerFrame(0x82, {'c'}),
                        ServerFrame(0x88, {0x03, 0xe8})})
    wire.insert(wire.end(), f.begin(), f.end());
  const auto keep = [&](std::span<const std::uint8_t> d) { got.insert(got.end(), d.begin(), d.end()); };
  for (std::size_t at = 0; at < wire.size(); ++at) ASSERT_EQ(r.TakeFromRelay({&wire[at], 1}, keep), "");
  EXPECT_EQ(got, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(r.pings, 1u);
  EXPECT_TRUE(r.close_received);
  std::vector<std::uint8_t> pong;
  AppendClientFrame(pong, WsOp::Pong, std::vector<std::uint8_t>{'p', '1'}, kViewerMask);
  EXPECT_EQ(r.outbox, pong);

  RelayEnds strange(ioc, 8);
  EXPECT_EQ(strange.TakeFromRelay(ServerFrame(0x8B, {}), keep), "unexpected opcode 11");
}

// A service on port 0xA02B (41003, dual-stack) relaying to a VNC server on
// 0xA029 (41001), as /proc/net/tcp and tcp6 list its sockets.
TEST(RelaySockets, CountsOnlyTheServicesRelayConnections) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:A029 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:9C41 0100007F:A029 01 00000000:00000000 00:00000000 00000000     0        0 101 1 0 20 4 30 10 "
      "-1\n"
      "   2: 0100007F:9C42 0100007F:A029 08 00000000:00000000 00:00000000 00000000     0        0 102 1 0 20 4 30 10 "
      "-1\n"
      "   3: 0100007F:9C43 0100007F:A02A 01 00000000:00000000 00:00000000 00000000     0        0 103 1 0 20 4 30 10 "
      "-1\n"
      "   4: 0100007F:A029 0100007F:9C41 01 00000000:00000000 00:00000000 00000000     0        0 104 1 0 20 4 30 10 "
      "-1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:A02B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 200 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:A02B 0000000000000000FFFF00000100007F:D431 01 00000000:00000000 "
      "00:00000000 00000000     0        0 201 1 0 20 4 30 10 -1\n"
      "   2: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:A02B 01 00000000:00000000 "
      "00:00000000 00000000     0        0 202 1 0 20 4 30 10 -1\n";
  std::unordered_map<std::uint64_t, TcpSocket> table;
  ParseProcNetTcp(tcp, table);
  ParseProcNetTcp(tcp6, table);
  ASSERT_EQ(table.size(), 8u);

  struct Case {
    const char* name;
    std::vector<std::uint64_t> inodes;
    std::size_t relay_sockets;
  };
  const std::vector<Case> cases = {
      {"the listener alone", {200}, 0},
      {"a viewer (v4-mapped) and its dial", {200, 201, 101}, 2},
      {"a dial the VNC end already closed (CLOSE_WAIT)", {102}, 1},
      {"the backend call, another port", {103}, 0},
      {"the VNC server's and the viewer's own ends", {100, 104, 202}, 0},
      {"a socket gone from the tables, a pipe", {999, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountRelaySockets(c.inodes, table, 0xA02B, 0xA029), c.relay_sockets) << c.name;
}

TEST(RelaySockets, ReadsTheInodeOfSocketLinksOnly) {
  EXPECT_EQ(SocketInode("socket:[8846438]"), 8846438u);
  for (const char* other : {"pipe:[8846438]", "anon_inode:[eventpoll]", "socket:[]", "socket:[12x]", "/dev/null"})
    EXPECT_EQ(SocketInode(other), 0u) << other;
}

// Arrivals as three viewers would log them over three sweep passes 8 s apart,
// shuffled as the viewers' vectors are concatenated.
TEST(PingPasses, SplitsArrivalsAtThePausesBetweenPasses) {
  const std::vector<double> a = {10.0, 18.0, 26.0}, b = {10.4, 18.1, 26.9}, c = {10.2, 19.5, 26.0};
  std::vector<double> all;
  for (const auto* v : {&c, &a, &b}) all.insert(all.end(), v->begin(), v->end());
  const auto passes = SplitIntoPasses(all, 2.0);
  ASSERT_EQ(passes.size(), 3u);
  const double first[] = {10.0, 18.0, 26.0}, span[] = {0.4, 1.5, 0.9};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(passes[i].first, first[i]) << i;
    EXPECT_NEAR(passes[i].span, span[i], 1e-9) << i;
    EXPECT_EQ(passes[i].pings, 3u) << i;
  }
  // a pause of exactly the limit keeps one pass; a pass slower than the
  // limit between two of its arrivals would show as two, so the limit must exceed any such gap
  EXPECT_EQ(SplitIntoPasses({1.0, 3.0, 5.0}, 2.0).size(), 1u);
  EXPECT_EQ(SplitIntoPasses({1.0, 3.01}, 2.0).size(), 2u);
  EXPECT_TRUE(SplitIntoPasses({}, 2.0).empty());

  std::vector<double> gaps;
  AppendGaps(c, gaps);
  AppendGaps({5.0}, gaps);  // one ping: no gap
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_NEAR(gaps[0], 9.3, 1e-9);
  EXPECT_NEAR(gaps[1], 6.5, 1e-9);
}

}  // namespace
}  // namespace tarn::bench
