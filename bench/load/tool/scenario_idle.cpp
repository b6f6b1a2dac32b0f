// Idle memory: the relay process's resident memory (its children's too, for
// relays that fork) before and with many idle relays open, per relay; every
// relay then proves by a probe that it still carries bytes.
#include "load_relays.hpp"
#include "load_results.hpp"
#include "scenarios.hpp"

#include "process_readings.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tarn::load {
namespace {

// The relay's memory: --pid's tree, and --pid-also's when the relay is two processes.
std::pair<long, int> RelayRssKiB() {
  auto [kib, procs] = bench::RssTreeKiB(opt.pid);
  if (opt.pid_also > 0) {
    const auto [k2, p2] = bench::RssTreeKiB(opt.pid_also);
    kib += k2;
    procs += p2;
  }
  return {kib, procs};
}

}  // namespace

awaitable<void> Idle() {
  if (opt.pid <= 0) Fail("idle needs --pid");
  co_await bench::Sleep(std::chrono::milliseconds(500));
  const auto [base, procs0] = RelayRssKiB();
  MakeRelays(opt.relays, 1024);
  co_await OpenAll(0, run->relays.size());
  for (auto& r : run->relays) asio::co_spawn(run->ioc, HoldViewer(*r), asio::detached);
  // let lazily touched pages and allocator caches settle before reading
  co_await bench::Sleep(bench::Seconds(opt.settle));
  const auto [held, procs1] = RelayRssKiB();
  const std::size_t good = co_await ProbeAll();
  if (good != run->relays.size())
    Fail(fmt::format("{} of {} idle relays failed the probe", run->relays.size() - good, run->relays.size()));
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q("idle")},
        {"relays", N(opt.relays)},
        {"kib_per_relay", N(static_cast<double>(held - base) / opt.relays)},
        {"rss_idle_kib", N(base)},
        {"rss_held_kib", N(held)},
        {"processes", N(procs1)}});
}

}  // namespace tarn::load
