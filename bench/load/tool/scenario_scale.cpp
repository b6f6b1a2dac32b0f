// Scale: many relays opened, held for --hold while the service pings them,
// probed end to end, closed from the viewers' side; the service's
// descriptors and memory before, while held and after, and how long it took
// to let go. Runs against several instances hold together through --sync.
// With --extra N, N more relays are opened at the start of the hold and
// timed: admissions while the others are held. From the viewers' side, the
// keepalive sweep: each viewer's gaps between pings, and each pass's span.
#include "load_relays.hpp"
#include "load_results.hpp"
#include "scenarios.hpp"

#include "ping_passes.hpp"
#include "process_readings.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tarn::load {
namespace {

// Seconds since the epoch: comparable between the runs that hold together.
double WallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Tells the other runs of --sync that this one's relays are open and waits
// until all --parties have said so; each then starts its hold within a few
// milliseconds of the others.
awaitable<void> Rendezvous() {
  if (opt.sync_dir.empty() || opt.parties <= 1) co_return;
  namespace fs = std::filesystem;
  const fs::path dir(opt.sync_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream(dir / fmt::format("open.{}", ::getpid())) << opt.label << "\n";
  const auto all_open = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().filename().string().starts_with("open.");
    return n >= opt.parties;
  };
  if (!co_await bench::WaitUntil(all_open, std::chrono::milliseconds(60000), std::chrono::milliseconds(2)))
    Fail(fmt::format("the other runs of {} did not open their relays within 60 s of this one", opt.sync_dir));
}

std::size_t RelaySockets() { return bench::RelaySocketsOf(opt.pid, opt.port, opt.vnc_port); }

}  // namespace

awaitable<void> Scale() {
  using std::chrono::milliseconds;
  if (opt.pid <= 0) Fail("scale needs --pid");
  co_await bench::Sleep(milliseconds(500));
  const long rss0 = bench::RssTreeKiB(opt.pid).first;
  const int fd0 = bench::FdCount(opt.pid);
  MakeRelays(opt.relays, 1024);
  const auto t_open = Clock::now();
  co_await OpenAll(0, run->relays.size());
  const double open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  for (auto& r : run->relays) asio::co_spawn(run->ioc, HoldViewer(*r), asio::detached);
  const int fd1 = bench::FdCount(opt.pid);
  const std::size_t relay_fds1 = RelaySockets();
  co_await Rendezvous();
  // held for the whole period; a relay that ends early is lost
  const double hold_from = WallNow();
  const auto end = Clock::now() + bench::Seconds(opt.hold);
  double extra_s = 0;
  if (opt.extra > 0) {
    const std::size_t first = run->relays.size();
    MakeRelays(opt.extra, 1024);
    const auto t_extra = Clock::now();
    co_await OpenAll(first, run->relays.size());
    extra_s = std::chrono::duration<double>(Clock::now() - t_extra).count();
    for (std::size_t i = first; i < run->relays.size(); ++i)
      asio::co_spawn(run->ioc, HoldViewer(*run->relays[i]), asio::detached);
  }
  const std::size_t held = run->relays.size();
  const int fd_full = bench::FdCount(opt.pid);
  long rss1 = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    co_await bench::Sleep(std::min<Clock::duration>(milliseconds(1000), end - now));
    rss1 = std::max(rss1, bench::RssTreeKiB(opt.pid).first);
  }
  const double hold_to = WallNow();
  std::size_t lost = 0;
  std::uint64_t min_pings = ~0ull;
  std::vector<double> arrivals, gaps;
  for (auto& r : run->relays) {
    lost += !r->alive;
    min_pings = std::min(min_pings, r->pings);
    arrivals.insert(arrivals.end(), r->ping_times.begin(), r->ping_times.end());
    bench::AppendGaps(r->ping_times, gaps);
  }
  // a pass reaches every viewer within a second or two; passes are the sweep's period apart
  const auto passes = bench::SplitIntoPasses(std::move(arrivals), 2.0);
  double pass_max = 0;
  std::string pass_list;
  for (const auto& p : passes) {
    pass_max = std::max(pass_max, p.span);
    pass_list += fmt::format("{}{{\"pings\":{},\"span_s\":{:.3f}}}", pass_list.empty() ? "" : ",", p.pings, p.span);
  }
  const double gap_max = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  const double gap_p99 = Percentile(gaps, 0.99), gap_p50 = Percentile(gaps, 0.5);
  const std::size_t good = co_await ProbeAll();
  // close every relay from the viewer's side and wait for the relay to let go
  const auto t_close = Clock::now();
  for (auto& r : run->relays) {
    boost::system::error_code ec;
    r->viewer.close(ec);
  }
  // Released: the two descriptors of every relay gone, counted down from the
  // held figure rather than up to the first one (the service may have opened
  // others since, to its backend say), and none of the sockets it still holds
  // a relay connection; 30 s and half a millisecond more per relay (100 000: 80 s).
  const int fd_relays_gone = fd_full - 2 * static_cast<int>(held);
  const bool released =
      co_await bench::WaitUntil([&] { return bench::FdCount(opt.pid) <= fd_relays_gone && RelaySockets() == 0; },
                                milliseconds(30000 + static_cast<long>(held) / 2), milliseconds(50));
  const auto t_released = Clock::now();
  const double release_s = std::chrono::duration<double>(t_released - t_close).count();
  // the service hands freed memory back at a later sweep tick: watch it fall
  // and keep the lowest reading, with how long after the release it came
  long rss2 = bench::RssTreeKiB(opt.pid).first;
  double settle_s = 0;
  const auto watch_end = t_released + bench::Seconds(opt.rss_wait);
  while (Clock::now() < watch_end) {
    co_await bench::Sleep(milliseconds(1000));
    if (const long rss = bench::RssTreeKiB(opt.pid).first; rss < rss2) {
      rss2 = rss;
      settle_s = std::chrono::duration<double>(Clock::now() - t_released).count();
    }
  }
  const int fd2 = bench::FdCount(opt.pid);
  const std::size_t relay_fds2 = RelaySockets();
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q("scale")},
        {"relays", N(opt.relays)},
        {"extra", N(opt.extra)},
        {"extra_s", N(extra_s)},
        {"extra_per_s", N(extra_s > 0 ? opt.extra / extra_s : 0)},
        {"held", N(static_cast<double>(held))},
        {"ping_gap_p50_s", N(gap_p50)},
        {"ping_gap_p99_s", N(gap_p99)},
        {"ping_gap_max_s", N(gap_max)},
        {"ping_pass_max_s", N(pass_max)},
        {"ping_passes", "[" + pass_list + "]"},
        {"parties", N(std::max(1, opt.parties))},
        {"hold_s", N(opt.hold)},
        {"hold_from", fmt::format("{:.3f}", hold_from)},
        {"hold_to", fmt::format("{:.3f}", hold_to)},
        {"open_s", N(open_s)},
        {"lost", N(static_cast<double>(lost))},
        {"probed_ok", N(static_cast<double>(good))},
        {"min_pings", N(opt.ws ? static_cast<double>(min_pings) : 0)},
        {"fd_before", N(fd0)},
        {"fd_held", N(fd1)},
        {"fd_held_all", N(fd_full)},
        {"fd_after", N(fd2)},
        {"relay_fds_held", N(static_cast<double>(relay_fds1))},
        {"relay_fds_after", N(static_cast<double>(relay_fds2))},
        {"released_s", N(released ? release_s : -1)},
        {"rss_before_kib", N(rss0)},
        {"rss_held_kib", N(rss1)},
        {"rss_after_kib", N(rss2)},
        {"rss_settle_s", N(settle_s)}});
}

}  // namespace tarn::load
