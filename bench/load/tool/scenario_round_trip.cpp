// Round trips: each relay's viewer sends 16 bytes, the VNC server echoes
// them, the viewer checks what came back; p50 and p99 over the window after
// the warm-up.
#include "load_relays.hpp"
#include "load_results.hpp"
#include "scenarios.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>

namespace tarn::load {
namespace {
constexpr std::size_t kRttMessage = 16;
}  // namespace

awaitable<void> RoundTrip() {
  MakeRelays(opt.relays, 4096);
  co_await OpenAll(0, run->relays.size());
  const auto t_begin = Clock::now() + bench::Seconds(opt.warmup);
  const auto t_end = t_begin + bench::Seconds(opt.seconds);
  // The viewer loops refer to these two locals, so this coroutine must outlive them: it goes on
  // only once all have finished, or Fail ends the process. One thread runs them all, so no lock is
  // needed.
  std::size_t finished = 0;
  std::string err;
  for (auto& rp : run->relays) {
    Relay& r = *rp;
    // the VNC server echoes whatever arrives
    asio::co_spawn(
        run->ioc,
        [&r]() -> awaitable<void> {
          std::uint8_t buf[2048];
          for (;;) {
            auto [ec, n] = co_await r.vnc->async_read_some(asio::buffer(buf), use_tuple);
            if (ec) co_return;
            auto [wec, wn] = co_await asio::async_write(*r.vnc, asio::buffer(buf, n), use_tuple);
            if (wec) co_return;
          }
        },
        asio::detached);
    asio::co_spawn(
        run->ioc,
        [&r, &finished, &err, t_begin, t_end]() -> awaitable<void> {
          // Relay id and a counter make each message distinct, so a stale or misdirected echo
          // shows: relay 3 sends {3,1}, then {3,2}.
          std::uint64_t msg[2] = {r.id, 0};
          std::vector<std::uint8_t> back;
          while (Clock::now() < t_end) {
            ++msg[1];
            const auto t0 = Clock::now();
            if (!co_await ViewerSend(r, {reinterpret_cast<std::uint8_t*>(msg), kRttMessage})) break;
            back.clear();
            bool ok = true;
            // The echo may arrive in pieces, so they are gathered up to 16 bytes; a surplus fails
            // the size check below.
            while (ok && back.size() < kRttMessage)
              ok = co_await ViewerRead(
                  r, [&](std::span<const std::uint8_t> d) { back.insert(back.end(), d.begin(), d.end()); });
            if (!ok) break;
            const auto t1 = Clock::now();
            if (back.size() != kRttMessage || std::memcmp(back.data(), msg, kRttMessage) != 0) {
              r.why = "echo came back changed";
              break;
            }
            // The start decides whether a trip counts: warm-up trips are dropped, while one begun
            // just before t_end counts even if it ends after.
            if (t0 >= t_begin) run->samples_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          }
          // A normal end comes only at t_end or later, so an earlier time here means a break; the
          // first such error is kept.
          if (Clock::now() < t_end && err.empty()) err = fmt::format("relay {}: {}", r.id, r.why);
          ++finished;
        },
        asio::detached);
  }
  // The clock is checked only between trips, so a silent relay would hold its loop forever;
  // warm-up 2 and window 5 allow 22 s.
  const auto limit = bench::Seconds(opt.warmup + opt.seconds + 15);
  if (!co_await bench::WaitUntil([&] { return finished == run->relays.size(); }, limit))
    Fail("round trips did not finish");
  if (!err.empty()) Fail(err);
  // Samples of all relays are pooled, so the percentiles are not per relay.
  auto& s = run->samples_us;
  const double count = static_cast<double>(s.size());
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q("rtt")},
        {"relays", N(opt.relays)},
        {"p50_us", N(Percentile(s, 0.5))},
        {"p99_us", N(Percentile(s, 0.99))},
        {"samples", N(count)}});
}

}  // namespace tarn::load
