// Micro-benchmarks of the filter stage that a session's rules put in the
// relay: the viewer's stream as a browser viewer sends it (pointer moves and
// update requests) and the server's as a busy desktop sends it (raw
// rectangles), each in the pump's read sizes, beside a plain copy of the same
// bytes. What the filter costs a relay is the gap between the two.
#include "relay/server_filter.hpp"
#include "relay/viewer_filter.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// g++ 12 at -O3 sees a vector's insert write past a region of size 0, which it cannot
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace {

using namespace tarn::relay;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
void Append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A viewer's session past its handshake: pointer moves and update requests, 60 bytes a round.
std::vector<std::uint8_t> ViewerStream(std::size_t rounds) {
  std::vector<std::uint8_t> s;
  const std::string_view version = "RFB 003.008\n";
  s.insert(s.end(), version.begin(), version.end());
  Append(s, Bytes({1, 1}));
  for (std::size_t i = 0; i < rounds; ++i) {
    for (int k = 0; k < 5; ++k) Append(s, Bytes({5, 0, 0, static_cast<int>(i & 0xFF), 0, k}));
    Append(s, Bytes({3, 1, 0, 0, 0, 0, 4, 0, 3, 0}));
    Append(s, Bytes({4, 1, 0, 0, 0, 0, 0, 0x61}));
    Append(s, Bytes({4, 0, 0, 0, 0, 0, 0, 0x61}));
  }
  return s;
}

// A server's session past its handshake: updates of one 64x64 raw rectangle at 32 bpp.
std::vector<std::uint8_t> ServerStream(std::size_t updates) {
  std::vector<std::uint8_t> s;
  const std::string_view version = "RFB 003.008\n";
  s.insert(s.end(), version.begin(), version.end());
  Append(s, Bytes({1, 1, 0, 0, 0, 0, 4, 0, 3, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  for (std::size_t i = 0; i < updates; ++i) {
    Append(s, Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 64, 0, 64, 0, 0, 0, 0}));
    s.insert(s.end(), 64 * 64 * 4, static_cast<std::uint8_t>(i));
  }
  return s;
}

constexpr std::size_t kRead = 2048;

void BM_ViewerFilter(benchmark::State& state) {
  const auto stream = ViewerStream(4096);
  SessionRules rules;
  rules.view_only = state.range(0) != 0;
  rules.clipboard = ClipboardFlow::kToViewer;
  std::vector<boost::asio::const_buffer> out;
  for (auto _ : state) {
    ViewerFilter filter(rules);
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      out.clear();
      filter.Begin(1);
      filter.Pass({stream.data() + at, std::min(kRead, stream.size() - at)}, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ViewerFilter)->Arg(0)->Arg(1);

void BM_ServerFilter(benchmark::State& state) {
  const auto stream = ServerStream(64);
  SessionRules rules;
  rules.clipboard = ClipboardFlow::kToServer;
  std::vector<std::uint8_t> buf(ServerFilter::kHeldRoom + kRead);
  for (auto _ : state) {
    ServerFilter filter(rules);
    filter.Reader().ViewerVersion(8);
    filter.Reader().ViewerSecurityType(1);
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      const std::size_t n = std::min(kRead, stream.size() - at);
      // the pump reads into its buffer either way: the copy stands for that read
      std::memcpy(buf.data() + ServerFilter::kHeldRoom, stream.data() + at, n);
      benchmark::DoNotOptimize(filter.Pass(buf.data() + ServerFilter::kHeldRoom, n).data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ServerFilter);

// The floor both compare with: the same reads, copied and nothing else.
void BM_PlainReads(benchmark::State& state) {
  const auto stream = ServerStream(64);
  std::vector<std::uint8_t> buf(kRead);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      const std::size_t n = std::min(kRead, stream.size() - at);
      std::memcpy(buf.data(), stream.data() + at, n);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PlainReads);

}  // namespace
