// Bulk: every relay carries the pattern one way as fast as it takes it; the
// receiving end checks every byte, and the figure is bytes per second
// delivered over the window after the warm-up.
#include "load_relays.hpp"
#include "load_results.hpp"
#include "scenarios.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tarn::load {
namespace {

constexpr std::size_t kUpMessage = 1024;
constexpr std::size_t kUpBatch = 32;

// Bytes checked so far at the receiving end of every relay.
std::uint64_t Total() {
  std::uint64_t s = 0;
  for (auto& r : run->relays) s += r->check.count();
  return s;
}

// Measures bytes per second delivered over the window after warm-up, then
// stops the senders and waits until every byte sent has arrived and checked.
awaitable<void> MeasureBulk(const char* direction) {
  co_await bench::Sleep(bench::Seconds(opt.warmup));
  const auto t0 = Clock::now();
  const std::uint64_t b0 = Total();
  co_await bench::Sleep(bench::Seconds(opt.seconds));
  const std::uint64_t b1 = Total();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  run->stop = true;
  const bool drained = co_await bench::WaitUntil(
      [] {
        for (auto& r : run->relays)
          if (!r->check.ok() || (!r->alive && r->check.count() < r->sent)) return true;  // a fault ends the wait
        for (auto& r : run->relays)
          if (r->check.count() != r->sent) return false;
        return true;
      },
      std::chrono::milliseconds(15000));
  for (auto& r : run->relays) {
    if (!r->check.ok()) Fail(fmt::format("relay {}: byte {} out of place", r->id, *r->check.first_bad()));
    if (r->check.count() != r->sent)
      Fail(fmt::format("relay {}: {} bytes sent, {} arrived{}", r->id, r->sent, r->check.count(),
                       r->why.empty() ? "" : " (" + r->why + ")"));
  }
  if (!drained) Fail("drain timed out");
  std::uint64_t sent = 0;
  for (auto& r : run->relays) sent += r->sent;
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q(direction)},
        {"relays", N(opt.relays)},
        {"mbps", N(static_cast<double>(b1 - b0) / secs / 1e6)},
        {"checked_bytes", N(static_cast<double>(sent))}});
}

}  // namespace

awaitable<void> Down() {
  MakeRelays(opt.relays, 64 * 1024);
  co_await OpenAll(0, run->relays.size());
  for (auto& rp : run->relays) {
    Relay& r = *rp;
    // the VNC server streams the pattern as fast as the relay takes it
    asio::co_spawn(
        run->ioc,
        [&r]() -> awaitable<void> {
          while (!run->stop) {
            auto [ec, n] =
                co_await r.vnc->async_write_some(asio::buffer(bench::PatternAt(r.sent), 64 * 1024), use_tuple);
            r.sent += n;
            if (ec) {
              r.alive = false;
              r.why = "vnc write: " + ec.message();
              co_return;
            }
          }
        },
        asio::detached);
    asio::co_spawn(
        run->ioc,
        [&r]() -> awaitable<void> {
          while (co_await ViewerRead(r, [&r](std::span<const std::uint8_t> d) { r.check.Feed(d); })) {
          }
          r.alive = false;
        },
        asio::detached);
  }
  co_await MeasureBulk("down");
}

awaitable<void> Up() {
  MakeRelays(opt.relays, 4096);
  co_await OpenAll(0, run->relays.size());
  // message m carries stream bytes [m*1024, (m+1)*1024): it depends on m mod kPeriod only
  static std::vector<std::vector<std::uint8_t>> frames;
  if (opt.ws && frames.empty())
    for (std::size_t m = 0; m < bench::kPeriod; ++m) {
      frames.emplace_back();
      bench::AppendClientFrame(frames.back(), bench::WsOp::Binary, {bench::PatternAt(m * kUpMessage), kUpMessage},
                               bench::kViewerMask);
    }
  for (auto& rp : run->relays) {
    Relay& r = *rp;
    asio::co_spawn(
        run->ioc,
        [&r]() -> awaitable<void> {
          std::vector<asio::const_buffer> batch;
          std::vector<std::uint8_t> pongs;
          std::uint64_t m = 0;
          while (!run->stop) {
            batch.clear();
            pongs.clear();
            pongs.swap(r.outbox);
            if (!pongs.empty()) batch.emplace_back(asio::buffer(pongs));
            if (opt.ws) {
              for (std::size_t k = 0; k < kUpBatch; ++k)
                batch.emplace_back(asio::buffer(frames[(m + k) % bench::kPeriod]));
            } else {
              batch.emplace_back(bench::PatternAt(r.sent), kUpBatch * kUpMessage);
            }
            auto [ec, n] = co_await ViewerWrite(r, batch);
            if (ec) {
              r.alive = false;
              r.why = "viewer write: " + ec.message();
              co_return;
            }
            m += kUpBatch;
            r.sent += kUpBatch * kUpMessage;
          }
        },
        asio::detached);
    // keeps pings answered (through the writer) and notices a close
    if (opt.ws)
      asio::co_spawn(
          run->ioc,
          [&r]() -> awaitable<void> {
            while (co_await ViewerRead(
                r, [](std::span<const std::uint8_t>) {}, false)) {
            }
          },
          asio::detached);
    asio::co_spawn(
        run->ioc,
        [&r]() -> awaitable<void> {
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto [ec, n] = co_await r.vnc->async_read_some(asio::buffer(buf), use_tuple);
            if (ec) {
              r.alive = false;
              co_return;
            }
            r.check.Feed({buf.data(), n});
          }
        },
        asio::detached);
  }
  co_await MeasureBulk("up");
}

}  // namespace tarn::load
