// Micro-benchmarks of the relay's per-message hot paths: building a frame
// header, unmasking a viewer's payload, taking frames from a read buffer.
// A regression here shows before it reaches the load tool.
#include "net/websocket_frame.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace tarn::net::ws;

constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Masked client frames of `size` payload bytes, `count` of them back to back.
std::vector<std::uint8_t> ClientFrames(std::size_t size, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t c = 0; c < count; ++c) {
    out.push_back(0x82);
    if (size <= 125) {
      out.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else {
      out.push_back(0x80 | 126);
      out.push_back(static_cast<std::uint8_t>(size >> 8));
      out.push_back(static_cast<std::uint8_t>(size));
    }
    out.insert(out.end(), kMask, kMask + 4);
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i % 251) ^ kMask[i & 3]);
  }
  return out;
}

void BM_EncodeHeader(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::uint8_t head[kMaxServerHeader];
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeHeader(head, Opcode::Binary, len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeHeader)->Arg(16)->Arg(2048);

void BM_Unmask(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(len + 1, 0x5a);
  // offset 1 puts the payload off alignment, as it is behind a frame header
  for (auto _ : state) {
    Unmask(data.data() + 1, len, kMask, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_Unmask)->Arg(16)->Arg(1024)->Arg(2048)->Arg(65535);

// One relay read's worth of frames: `count` messages of `size` bytes. Feed
// unmasks in place, so each pass starts from a fresh copy; the copy stays in
// the timing because pausing the timer costs more than the whole Feed.
void BM_FrameReaderFeed(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const std::vector<std::uint8_t> wire = ClientFrames(size, count);
  std::vector<std::uint8_t> buf(wire.size());
  std::vector<Event> events;
  FrameReader reader(65535);
  for (auto _ : state) {
    std::memcpy(buf.data(), wire.data(), wire.size());
    events.clear();
    Stop stop;
    benchmark::DoNotOptimize(reader.Feed(buf, events, stop));
    if (events.size() != count || stop.kind != Stop::Kind::None) state.SkipWithError("frames not taken");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_FrameReaderFeed)->Args({16, 1})->Args({1024, 2})->Args({16, 100});

}  // namespace

BENCHMARK_MAIN();
