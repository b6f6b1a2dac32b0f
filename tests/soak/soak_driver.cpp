// soak_driver: holds many relays through a running service for a long while
// with traffic both ways, and checks every byte of every stream and the
// service's memory and descriptors. It plays all three of the service's
// peers: the viewers, the VNC server they reach, and the management backend
// that admits them. tests/soak/soak.sh starts the service and runs it.
//
//   soak_driver --service PORT --backend-port PORT --vnc-port PORT --pid PID
//               [--relays 1000] [--seconds 60] [--warmup 5] [--tick-ms 100]
//               [--rss-margin-kib 4096]
//
// Exit status 0 when every stream arrived whole and in order, no relay ended
// early, every relay let go at the end, and the service's RSS at the end of
// the run is within the margin of its RSS at the start of it.
#include "accept_loop.hpp"
#include "coroutine_waits.hpp"
#include "process_readings.hpp"
#include "relay_ends.hpp"
#include "run_limits.hpp"
#include "static_backend.hpp"
#include "viewer_framing.hpp"
#include "viewer_handshake.hpp"
#include "vnc_stand_in.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using tarn::bench::Clock;
using namespace std::chrono_literals;
using tarn::bench::WsOp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::uint16_t service = 0, backend = 0, vnc = 0;
  int pid = 0;
  int relays = 1000;
  double seconds = 60, warmup = 5;
  int tick_ms = 100;
  long rss_margin_kib = 4096;
} opt;

[[noreturn]] void Fail(const std::string& why) {
  fmt::print("soak: FAIL {}\n", why);
  std::fflush(nullptr);
  ::_exit(1);
}

// The service's resident memory; a service that is gone fails the run.
long ServiceRssKiB() {
  const long kib = tarn::bench::RssKiB(opt.pid);
  if (kib <= 0) Fail("the service is gone");
  return kib;
}

// Byte i of stream `seed`: a hash of the position, so a lost, repeated or
// reordered piece shows at its first byte whatever its length.
inline std::uint8_t PatternByte(std::uint64_t seed, std::uint64_t i) {
  return static_cast<std::uint8_t>(((i + seed) * 0x9E3779B97F4A7C15ull) >> 56);
}

// The receiving end of one stream.
struct Check {
  std::uint64_t seed = 0;
  std::uint64_t count = 0;
  bool bad = false;
  void Feed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k < n && !bad; ++k) bad = p[k] != PatternByte(seed, count + k);
    if (!bad) count += n;
  }
};

// One relay's two ends, with the two streams it carries and how they went.
struct Relay : tarn::bench::RelayEnds {
  Relay(asio::io_context& ioc, std::uint64_t id_) : RelayEnds(ioc, id_), rng(id_) {
    up.seed = (id << 32) | 1;
    down.seed = (id << 32) | 2;
  }
  std::mt19937_64 rng;
  Check up, down;  // what the VNC server and the viewer received
  std::uint64_t up_sent = 0, down_sent = 0;
  std::vector<std::uint8_t> ack;  // the pairing id as it comes back
  bool paired = false;            // the VNC end's id came back to the viewer
  int writers_done = 0;
  bool vnc_ended = false;  // the relay let go of the VNC connection
  std::string failed;      // why the relay broke, if it did
};

struct Run {
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<Relay>> relays;
  bool traffic = false;
  bool stop = false;
} run;

void Broke(Relay& r, std::string why) {
  if (r.failed.empty()) r.failed = std::move(why);
}

using tarn::bench::Sleep;

awaitable<bool> WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  co_return co_await tarn::bench::WaitUntil(done, limit, 20ms);
}

Clock::duration Jitter(Relay& r) {
  return std::chrono::milliseconds(opt.tick_ms / 2 + static_cast<int>(r.rng() % static_cast<unsigned>(opt.tick_ms)));
}

// ---- the VNC server end of each relay

awaitable<void> VncReader(Relay& r) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await r.vnc->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      if (!run.stop) Broke(r, "VNC read: " + ec.message());
      r.vnc_ended = true;
      co_return;
    }
    r.up.Feed(buf.data(), n);
    if (r.up.bad) Broke(r, fmt::format("up stream: byte {} out of place", r.up.count));
  }
}

awaitable<void> VncWriter(Relay& r) {
  std::vector<std::uint8_t> out;
  while (!run.stop && r.failed.empty()) {
    co_await Sleep(Jitter(r));
    if (run.stop) break;
    const std::size_t n = 1 + r.rng() % 8192;
    out.resize(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = PatternByte(r.down.seed, r.down_sent + k);
    auto [ec, w] = co_await asio::async_write(*r.vnc, asio::buffer(out), use_tuple);
    if (ec) {
      Broke(r, "VNC write: " + ec.message());
      break;
    }
    r.down_sent += n;
  }
  ++r.writers_done;
}

awaitable<void> VncSession(tcp::socket s) {
  tarn::bench::RelayEnds* r =
      co_await tarn::bench::PairVncConnection(std::move(s), [](std::uint64_t id) -> tarn::bench::RelayEnds* {
        return id < run.relays.size() ? run.relays[id].get() : nullptr;
      });
  if (r) asio::co_spawn(run.ioc, VncReader(static_cast<Relay&>(*r)), asio::detached);
}

// ---- the viewer end

// Takes what the service sent the viewer: the pairing id, then the down
// stream, in data frames cut anywhere; pings are answered through the writer.
void TakeFrames(Relay& r, std::span<const std::uint8_t> in) {
  const std::string broken = r.TakeFromRelay(in, [&r](std::span<const std::uint8_t> d) {
    // the first 8 data bytes are the pairing id, in however many frames
    while (!r.paired && !d.empty()) {
      r.ack.push_back(d.front());
      d = d.subspan(1);
      if (r.ack.size() == 8) {
        if (std::memcmp(r.ack.data(), &r.id, 8) != 0) return Broke(r, "pairing: wrong id came back");
        r.paired = true;
      }
    }
    r.down.Feed(d.data(), d.size());
    if (r.down.bad) Broke(r, fmt::format("down stream: byte {} out of place", r.down.count));
  });
  if (!broken.empty()) Broke(r, broken);
  if (r.close_received && !run.stop) Broke(r, "the relay sent a close frame");
}

awaitable<void> ViewerReader(Relay& r) {
  TakeFrames(r, r.leftover);
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await r.viewer.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      if (!run.stop) Broke(r, "viewer read: " + ec.message());
      co_return;
    }
    TakeFrames(r, {buf.data(), n});
  }
}

awaitable<void> ViewerWriter(Relay& r) {
  std::vector<std::uint8_t> out, payload;
  while (!run.stop && r.failed.empty()) {
    co_await Sleep(Jitter(r));
    if (run.stop) break;
    out.clear();
    out.swap(r.outbox);
    const std::size_t n = 1 + r.rng() % 4096;
    payload.resize(n);
    for (std::size_t k = 0; k < n; ++k) payload[k] = PatternByte(r.up.seed, r.up_sent + k);
    tarn::bench::AppendClientFrame(out, WsOp::Binary, payload, tarn::bench::kViewerMask);
    auto [ec, w] = co_await asio::async_write(r.viewer, asio::buffer(out), use_tuple);
    if (ec) {
      Broke(r, "viewer write: " + ec.message());
      break;
    }
    r.up_sent += n;
  }
  ++r.writers_done;
}

// Connects, upgrades and sends the pairing id; the reader then waits for it to come back.
awaitable<std::string> Open(Relay& r) {
  auto [cec] = co_await r.viewer.async_connect({asio::ip::make_address_v4("127.0.0.1"), opt.service}, use_tuple);
  if (cec) co_return "connect: " + cec.message();
  const std::string target = fmt::format("/websockify?name=soak&time=0&token=soak-{}", r.id);
  if (std::string e = co_await tarn::bench::UpgradeViewer(r.viewer, target, opt.service, r.leftover); !e.empty())
    co_return e;
  std::vector<std::uint8_t> id;
  tarn::bench::AppendClientFrame(id, WsOp::Binary, {reinterpret_cast<const std::uint8_t*>(&r.id), 8},
                                 tarn::bench::kViewerMask);
  auto [iec, in] = co_await asio::async_write(r.viewer, asio::buffer(id), use_tuple);
  if (iec) co_return "id write: " + iec.message();
  asio::co_spawn(run.ioc, ViewerReader(r), asio::detached);
  co_return "";
}

awaitable<void> OpenAll() {
  const tarn::bench::TurnsResult opened = co_await tarn::bench::InTurns(
      run.relays.size(), 50,
      [](std::size_t i) -> awaitable<std::string> {
        Relay& r = *run.relays[i];
        std::string e = co_await Open(r);
        co_return e.empty() ? e : fmt::format("relay {}: {}", r.id, e);
      },
      120s);
  if (opened.timed_out) Fail("opening timed out");
  if (!opened.error.empty()) Fail(opened.error);
  if (!co_await WaitUntil(
          [] {
            return std::all_of(run.relays.begin(), run.relays.end(),
                               [](auto& r) { return r->paired || !r->failed.empty(); });
          },
          30s))
    Fail("some relays never paired");
}

std::string FirstFailure() {
  for (auto& r : run.relays)
    if (!r->failed.empty()) return fmt::format("relay {}: {}", r->id, r->failed);
  return "";
}

awaitable<void> Soak() {
  co_await Sleep(500ms);
  const long rss_idle = ServiceRssKiB();
  for (int i = 0; i < opt.relays; ++i) run.relays.push_back(std::make_unique<Relay>(run.ioc, i));
  const auto t_open = Clock::now();
  co_await OpenAll();
  // two descriptors per relay; the rest (listener, backend client) stay
  const int fds_held = tarn::bench::FdCount(opt.pid);
  const int fds_rest = fds_held - 2 * opt.relays;
  fmt::print("soak: {} relays open in {:.1f} s; service RSS {} KiB before them, {} descriptors with them\n", opt.relays,
             std::chrono::duration<double>(Clock::now() - t_open).count(), rss_idle, fds_held);
  std::fflush(stdout);
  for (auto& r : run.relays) {
    asio::co_spawn(run.ioc, ViewerWriter(*r), asio::detached);
    asio::co_spawn(run.ioc, VncWriter(*r), asio::detached);
  }

  co_await Sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup)));
  const long rss_start = ServiceRssKiB();
  const auto t0 = Clock::now();
  const auto t_end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
  long rss_peak = rss_start;
  auto next_report = t0 + 10s;
  while (Clock::now() < t_end) {
    co_await Sleep(std::min<Clock::duration>(1s, t_end - Clock::now()));
    rss_peak = std::max(rss_peak, ServiceRssKiB());
    if (std::string f = FirstFailure(); !f.empty()) Fail(f);
    if (Clock::now() >= next_report) {
      std::uint64_t bytes = 0;
      for (auto& r : run.relays) bytes += r->up.count + r->down.count;
      fmt::print("soak: {:>3.0f} s  RSS {} KiB  checked {:.1f} MB\n",
                 std::chrono::duration<double>(Clock::now() - t0).count(), ServiceRssKiB(), bytes / 1e6);
      std::fflush(stdout);
      next_report += 10s;
    }
  }
  const long rss_end = ServiceRssKiB();

  // senders stop; everything sent must arrive, byte for byte
  run.stop = true;
  const bool drained = co_await WaitUntil(
      [] {
        for (auto& r : run.relays)
          if (!r->failed.empty() || r->writers_done < 2 || r->up.count != r->up_sent || r->down.count != r->down_sent)
            return !r->failed.empty();
        return true;
      },
      30s);
  if (std::string f = FirstFailure(); !f.empty()) Fail(f);
  if (!drained) Fail("streams did not drain within 30 s");
  std::uint64_t up = 0, down = 0;
  for (auto& r : run.relays) {
    up += r->up.count;
    down += r->down.count;
  }

  // every viewer closes; every relay must let go of its VNC connection
  const std::uint8_t code[2] = {0x03, 0xe8};
  for (auto& r : run.relays) {
    auto close = std::make_shared<std::vector<std::uint8_t>>();
    tarn::bench::AppendClientFrame(*close, WsOp::Close, code, tarn::bench::kViewerMask);
    asio::async_write(r->viewer, asio::buffer(*close), [close](boost::system::error_code, std::size_t) {});
  }
  auto open_vnc = [] {
    return std::count_if(run.relays.begin(), run.relays.end(), [](auto& r) { return !r->vnc_ended; });
  };
  if (!co_await WaitUntil([&] { return open_vnc() == 0; }, 30s))
    Fail(fmt::format("{} relays did not let go of their VNC connection", open_vnc()));
  for (auto& r : run.relays) {
    boost::system::error_code ec;
    r->viewer.close(ec);
    r->vnc->close(ec);
  }
  const bool fds_back = co_await WaitUntil([&] { return tarn::bench::FdCount(opt.pid) <= fds_rest; }, 30s);
  co_await Sleep(1s);
  const long rss_closed = ServiceRssKiB();
  const int fds_closed = tarn::bench::FdCount(opt.pid);

  const long margin = std::max(opt.rss_margin_kib, rss_start / 20);
  fmt::print(
      "soak: relays={} seconds={:.0f} up_bytes={} down_bytes={} (every byte checked)\n"
      "soak: service RSS KiB: idle={} start={} peak={} end={} (end-start={:+}, margin {}) after_close={}\n"
      "soak: service descriptors: with the relays={} after_close={} (want {})\n",
      opt.relays, opt.seconds, up, down, rss_idle, rss_start, rss_peak, rss_end, rss_end - rss_start, margin,
      rss_closed, fds_held, fds_closed, fds_rest);
  if (!fds_back) Fail(fmt::format("service descriptors {} after close, want {}", fds_closed, fds_rest));
  if (rss_end - rss_start > margin) Fail(fmt::format("service RSS grew by {} KiB during the run", rss_end - rss_start));
  fmt::print("soak: PASS\n");
}

void Usage() {
  std::fputs(
      "usage: soak_driver --service PORT --backend-port PORT --vnc-port PORT --pid PID\n"
      "  [--relays N] [--seconds S] [--warmup S] [--tick-ms MS] [--rss-margin-kib K]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) Usage();
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--service")
      opt.service = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--backend-port")
      opt.backend = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--vnc-port")
      opt.vnc = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--pid")
      opt.pid = std::stoi(v);
    else if (k == "--relays")
      opt.relays = std::stoi(v);
    else if (k == "--seconds")
      opt.seconds = std::stod(v);
    else if (k == "--warmup")
      opt.warmup = std::stod(v);
    else if (k == "--tick-ms")
      opt.tick_ms = std::max(2, std::stoi(v));
    else if (k == "--rss-margin-kib")
      opt.rss_margin_kib = std::stol(v);
    else
      Usage();
  }
  if (!opt.service || !opt.backend || !opt.vnc || opt.pid <= 0) Usage();
  std::signal(SIGPIPE, SIG_IGN);
  // two descriptors per relay here, and the backend's
  tarn::bench::RaiseOpenFileLimit();
  // the whole run is bounded: a wedged relay fails it instead of hanging
  tarn::bench::BoundTheRun(opt.warmup + opt.seconds + 240,
                           [](double s) { Fail(fmt::format("the run exceeded its {:.0f} s bound", s)); });

  tcp::acceptor backend = tarn::bench::ListenLoopback(run.ioc.get_executor(), opt.backend);
  tcp::acceptor vnc = tarn::bench::ListenLoopback(run.ioc.get_executor(), opt.vnc);
  const std::string vnc_address = fmt::format("127.0.0.1:{}", opt.vnc);
  asio::co_spawn(run.ioc,
                 tarn::bench::AcceptLoop(
                     backend, [&](tcp::socket s) { return tarn::bench::ServeAdmission(std::move(s), vnc_address); }),
                 asio::detached);
  asio::co_spawn(run.ioc, tarn::bench::AcceptLoop(vnc, VncSession), asio::detached);
  asio::co_spawn(run.ioc, Soak(), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Fail(ex.what());
      }
    }
    std::fflush(nullptr);
    ::_exit(0);
  });
  run.ioc.run();
  return 1;
}
