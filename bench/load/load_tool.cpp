// tarn-load: plays both ends of a relay under load. It is the viewers (a real
// WebSocket handshake and masked frames, or plain TCP for relays without
// framing) and the VNC server they reach (a TCP listener it owns), checks
// every byte that crosses, and prints one JSON line per result.
//
//   tarn-load SCENARIO --label NAME --connect PORT [--mode ws|tcp] [options]
//
// Scenarios: down, up (bulk MB/s), rtt (16-byte echo, p50/p99), admit
// (opens per second), idle (memory per idle relay of --pid), scale (hold,
// ping, probe and close), post (the backend alone), backend (a static backend
// that admits every viewer to --answer).
//
// Several scale runs against as many service instances can hold their relays
// at the same time: with --sync DIR --parties N each waits, once its relays
// are open, until all N have said so in DIR, and only then starts its hold.
#include "pattern_check.hpp"
#include "proc_sockets.hpp"
#include "process_readings.hpp"
#include "static_backend.hpp"
#include "viewer_framing.hpp"
#include "viewer_handshake.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace tarn::bench;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A fixed mask keeps the senders cheap; the relay unmasks all the same.
constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
constexpr std::string_view kGreeting = "RFB 003.008\n";
constexpr std::size_t kUpMessage = 1024;
constexpr std::size_t kUpBatch = 32;
constexpr std::size_t kRttMessage = 16;

struct Options {
  std::string scenario;
  std::string label = "relay";
  bool ws = true;
  std::uint16_t port = 0;      // where the viewers connect
  std::uint16_t vnc_port = 0;  // the VNC server this tool plays
  std::string path = "/websockify?name=bench&time=0&token=bench-token";
  std::string answer;  // backend mode: the VNC address it hands out
  int relays = 1;
  int openers = 50;
  double seconds = 3;
  double warmup = 0.5;
  double hold = 60;
  double settle = 2;     // idle: wait before reading the held memory
  double rss_wait = 20;  // scale: how long to watch memory fall after the close
  std::string sync_dir;  // scale: where the runs holding together meet
  int parties = 1;
  double limit = 0;  // hard bound on the whole run; 0: derived
  int pid = 0;       // the relay's process, for memory and descriptors
};

Options opt;

void Emit(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ",";
    line += fmt::format("\"{}\":{}", fields[i].first, fields[i].second);
  }
  line += "}\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}
std::string Q(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += (c == '"' || c == '\\') ? '\'' : c;
  return out + "\"";
}
std::string N(double v) { return fmt::format("{:.6g}", v); }

[[noreturn]] void Fail(const std::string& why) {
  Emit({{"relay", Q(opt.label)}, {"scenario", Q(opt.scenario)}, {"relays", N(opt.relays)}, {"error", Q(why)}});
  std::fflush(nullptr);
  ::_exit(1);
}

// Ends the run with its line written, leaving behind whatever is still under
// way: coroutines that refer to the scenario's own state must never resume.
[[noreturn]] void Finish() {
  std::fflush(nullptr);
  ::_exit(0);
}

// ---- /proc readings of the relay's process (and its children, for forking relays)

std::map<int, int> ParentsOfAll() {
  std::map<int, int> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f(fmt::format("/proc/{}/stat", pid));
      std::string s((std::istreambuf_iterator<char>(f)), {});
      const auto rp = s.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream rest(s.substr(rp + 2));
      char state;
      int ppid;
      if (rest >> state >> ppid) parent[pid] = ppid;
    }
    ::closedir(d);
  }
  return parent;
}

// Resident memory of `pid` and every process below it, with their count.
std::pair<long, int> RssTreeKiB(int pid) {
  const auto parent = ParentsOfAll();
  std::vector<int> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [p, pp] : parent)
      if (pp == tree[i]) tree.push_back(p);
  long sum = 0;
  for (int p : tree) sum += RssKiB(p);
  return {sum, static_cast<int>(tree.size())};
}

// How many of `pid`'s descriptors are still relay connections: accepted on
// --connect or dialled to --vnc-port. A socket the kernel has already taken
// out of its tables (reset, fully closed) but the process still holds is not
// seen here; the descriptor count is what catches those.
std::size_t RelaySocketsOf(int pid) {
  std::vector<std::uint64_t> inodes;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  if (DIR* d = ::opendir(dir.c_str())) {
    char link[64];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const auto n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
      if (n > 0)
        if (const auto inode = SocketInode({link, static_cast<std::size_t>(n)})) inodes.push_back(inode);
    }
    ::closedir(d);
  }
  std::unordered_map<std::uint64_t, TcpSocket> table;
  for (const char* f : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, f));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ParseProcNetTcp(text, table);
  }
  return CountRelaySockets(inodes, table, opt.port, opt.vnc_port);
}

// ---- one relay as this tool sees it: its viewer end and its VNC server end

struct Relay {
  explicit Relay(asio::io_context& ioc, std::uint64_t id_) : id(id_), viewer(ioc) {}
  std::uint64_t id;
  tcp::socket viewer;
  std::optional<tcp::socket> vnc;
  ServerFrameReader frames;
  std::vector<std::uint8_t> inbuf;
  std::vector<std::uint8_t> leftover;  // bytes that came behind the 101 head
  std::vector<std::uint8_t> out;       // pongs and echoes waiting to go upstream
  bool server_closed = false;
  PatternChecker check;  // whichever end receives the bulk stream
  std::uint64_t sent = 0;
  std::uint64_t pings = 0;
  bool alive = true;
  std::string why;
};

struct Run {
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<Relay>> relays;
  bool greet_on_accept = false;  // admissions: the VNC server speaks first, like RFB
  bool stop = false;
  std::vector<double> samples_us;
};
Run* run;

// Closing with a reset leaves no TIME_WAIT behind, so thousands of opens and
// closes in one run do not crowd the ephemeral ports of the next.
void ResetOnClose(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);  // a socket already gone needs no care
}

// Closes `s` if the operations on it have not finished by `limit`.
class Bound {
 public:
  Bound(tcp::socket& s, std::chrono::milliseconds limit) : state_(std::make_shared<State>(s, limit)) {
    state_->timer.async_wait([st = state_](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      // the pending operation fails and the attempt counts as failed
      if (!ec && st->socket) st->socket->close(ignored);
    });
  }
  ~Bound() {
    state_->socket = nullptr;  // an expiry already queued must not touch the socket any more
    state_->timer.cancel();
  }

 private:
  struct State {
    State(tcp::socket& s, std::chrono::milliseconds limit) : socket(&s), timer(s.get_executor(), limit) {}
    tcp::socket* socket;
    asio::steady_timer timer;
  };
  std::shared_ptr<State> state_;
};

tcp::endpoint Target() { return {asio::ip::make_address_v4("127.0.0.1"), opt.port}; }

awaitable<bool> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
  co_return true;
}

// Polls `done` every `every` for at most `limit`.
awaitable<bool> WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                          std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) co_return false;
    co_await Sleep(every);
  }
  co_return true;
}

// One read from the viewer's socket; data bytes go to on_data, pings are
// answered (queued in r.out and written here when `flush` is set).
template <class F>
awaitable<bool> ViewerRead(Relay& r, F&& on_data, bool flush = true) {
  std::span<const std::uint8_t> got;
  std::vector<std::uint8_t> early;
  if (!r.leftover.empty()) {
    early.swap(r.leftover);
    got = early;
  } else {
    auto [ec, n] = co_await r.viewer.async_read_some(asio::buffer(r.inbuf), use_tuple);
    if (ec) {
      r.why = "viewer read: " + ec.message();
      co_return false;
    }
    got = {r.inbuf.data(), n};
  }
  if (opt.ws) {
    struct Sink {
      Relay& r;
      F& f;
      void OnData(std::span<const std::uint8_t> d) { f(d); }
      void OnControl(WsOp op, std::span<const std::uint8_t> p) {
        if (op == WsOp::Ping) {
          ++r.pings;
          AppendClientFrame(r.out, WsOp::Pong, p, kMask);
        } else if (op == WsOp::Close) {
          r.server_closed = true;
        }
      }
    } sink{r, on_data};
    if (!r.frames.Feed(got, sink)) {
      r.why = "viewer frames: " + r.frames.error();
      co_return false;
    }
    if (r.server_closed) {
      r.why = "the relay sent a close frame";
      co_return false;
    }
  } else {
    on_data(got);
  }
  if (flush && !r.out.empty()) {
    std::vector<std::uint8_t> w;
    w.swap(r.out);
    auto [ec, n] = co_await asio::async_write(r.viewer, asio::buffer(w), use_tuple);
    if (ec) {
      r.why = "viewer write: " + ec.message();
      co_return false;
    }
  }
  co_return true;
}

// Sends `payload` upstream as one message (ws) or as raw bytes (tcp).
awaitable<bool> ViewerSend(Relay& r, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> w;
  if (opt.ws) {
    AppendClientFrame(w, WsOp::Binary, payload, kMask);
  } else {
    w.assign(payload.begin(), payload.end());
  }
  auto [ec, n] = co_await asio::async_write(r.viewer, asio::buffer(w), use_tuple);
  if (ec) r.why = "viewer write: " + ec.message();
  co_return !ec;
}

// Connects and, in ws mode, performs the opening handshake.
awaitable<std::string> Connect(Relay& r) {
  auto [cec] = co_await r.viewer.async_connect(Target(), use_tuple);
  if (cec) co_return "connect: " + cec.message();
  boost::system::error_code ec;
  r.viewer.set_option(tcp::no_delay(true), ec);
  if (opt.scenario != "scale") ResetOnClose(r.viewer);
  if (!opt.ws) co_return "";
  co_return co_await UpgradeViewer(r.viewer, opt.path, opt.port, r.leftover);
}

// Opens a relay and pairs it with the VNC connection it produced: the viewer
// sends its id, the VNC end answers with it.
awaitable<std::string> Open(Relay& r) {
  if (std::string err = co_await Connect(r); !err.empty()) co_return err;
  std::uint8_t id[8];
  std::memcpy(id, &r.id, 8);
  if (!co_await ViewerSend(r, id)) co_return r.why;
  std::vector<std::uint8_t> ack;
  while (ack.size() < 8) {
    if (!co_await ViewerRead(r, [&](std::span<const std::uint8_t> d) { ack.insert(ack.end(), d.begin(), d.end()); }))
      co_return r.why;
  }
  if (ack.size() != 8 || std::memcmp(ack.data(), id, 8) != 0) co_return "pairing: wrong id came back";
  co_return "";
}

awaitable<void> VncSession(tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  ResetOnClose(sock);
  if (run->greet_on_accept) {
    co_await asio::async_write(sock, asio::buffer(kGreeting), use_tuple);
    char sink[256];
    // wait for the viewer's end, bounded by the run's own limit
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
    co_return;
  }
  std::uint64_t id = 0;
  auto [rec, n] = co_await asio::async_read(sock, asio::buffer(&id, 8), use_tuple);
  if (rec || id >= run->relays.size()) co_return;  // not one of ours: drop it
  Relay& r = *run->relays[id];
  r.vnc.emplace(std::move(sock));
  co_await asio::async_write(*r.vnc, asio::buffer(&id, 8), use_tuple);
}

awaitable<void> Acceptor(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(use_tuple);
    if (ec) {
      if (!acc.is_open()) co_return;
      co_await Sleep(std::chrono::milliseconds(5));  // out of descriptors: wait for some to close
      continue;
    }
    asio::co_spawn(run->ioc, VncSession(std::move(sock)), asio::detached);
  }
}

// Opens relays [first, last) with `opt.openers` at a time; fails the run on any error.
awaitable<void> OpenAll(std::size_t first, std::size_t last) {
  std::size_t next = first, done = 0;
  std::string err;
  for (int w = 0; w < opt.openers; ++w) {
    asio::co_spawn(
        run->ioc,
        [&]() -> awaitable<void> {
          while (next < last && err.empty()) {
            Relay& r = *run->relays[next++];
            if (std::string e = co_await Open(r); !e.empty() && err.empty()) err = fmt::format("relay {}: {}", r.id, e);
            ++done;
          }
        },
        asio::detached);
  }
  // websockify forks a process per viewer and opens about ten a second here: allow for it
  const auto limit = std::chrono::milliseconds(30000 + 150 * static_cast<long>(last - first));
  const bool ok = co_await WaitUntil([&] { return done == last - first || !err.empty(); }, limit);
  if (!err.empty()) Fail(err);
  if (!ok) Fail(fmt::format("opening relays: {} of {} open when time ran out", done, last - first));
  // every relay's VNC end must have shown up
  if (!co_await WaitUntil(
          [&] {
            for (std::size_t i = first; i < last; ++i)
              if (!run->relays[i]->vnc) return false;
            return true;
          },
          std::chrono::milliseconds(10000)))
    Fail("a relay's VNC connection never paired");
}

void MakeRelays(std::size_t n, std::size_t inbuf) {
  for (std::size_t i = 0; i < n; ++i) {
    run->relays.push_back(std::make_unique<Relay>(run->ioc, i));
    run->relays.back()->inbuf.resize(inbuf);
  }
}

// Bytes checked so far at the receiving end of every relay.
std::uint64_t Total() {
  std::uint64_t s = 0;
  for (auto& r : run->relays) s += r->check.count();
  return s;
}

// Measures bytes per second delivered over the window after warm-up, then
// stops the senders and waits until every byte sent has arrived and checked.
awaitable<void> MeasureBulk(const char* direction) {
  co_await Sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(opt.warmup)));
  const auto t0 = Clock::now();
  const std::uint64_t b0 = Total();
  co_await Sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(opt.seconds)));
  const std::uint64_t b1 = Total();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  run->stop = true;
  const bool drained = co_await WaitUntil(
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
            auto [ec, n] = co_await r.vnc->async_write_some(asio::buffer(PatternAt(r.sent), 64 * 1024), use_tuple);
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
    for (std::size_t m = 0; m < kPeriod; ++m) {
      frames.emplace_back();
      AppendClientFrame(frames.back(), WsOp::Binary, {PatternAt(m * kUpMessage), kUpMessage}, kMask);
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
            pongs.swap(r.out);
            if (!pongs.empty()) batch.emplace_back(asio::buffer(pongs));
            if (opt.ws) {
              for (std::size_t k = 0; k < kUpBatch; ++k) batch.emplace_back(asio::buffer(frames[(m + k) % kPeriod]));
            } else {
              batch.emplace_back(PatternAt(r.sent), kUpBatch * kUpMessage);
            }
            auto [ec, n] = co_await asio::async_write(r.viewer, batch, use_tuple);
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

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

awaitable<void> Rtt() {
  MakeRelays(opt.relays, 4096);
  co_await OpenAll(0, run->relays.size());
  const auto t_begin =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
  const auto t_end = t_begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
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
          std::uint64_t msg[2] = {r.id, 0};
          std::vector<std::uint8_t> back;
          while (Clock::now() < t_end) {
            ++msg[1];
            const auto t0 = Clock::now();
            if (!co_await ViewerSend(r, {reinterpret_cast<std::uint8_t*>(msg), kRttMessage})) break;
            back.clear();
            bool ok = true;
            while (ok && back.size() < kRttMessage)
              ok = co_await ViewerRead(
                  r, [&](std::span<const std::uint8_t> d) { back.insert(back.end(), d.begin(), d.end()); });
            if (!ok) break;
            const auto t1 = Clock::now();
            if (back.size() != kRttMessage || std::memcmp(back.data(), msg, kRttMessage) != 0) {
              r.why = "echo came back changed";
              break;
            }
            if (t0 >= t_begin) run->samples_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          }
          if (Clock::now() < t_end && err.empty()) err = fmt::format("relay {}: {}", r.id, r.why);
          ++finished;
        },
        asio::detached);
  }
  const auto limit = std::chrono::milliseconds(static_cast<long>((opt.warmup + opt.seconds) * 1000) + 15000);
  if (!co_await WaitUntil([&] { return finished == run->relays.size(); }, limit)) Fail("round trips did not finish");
  if (!err.empty()) Fail(err);
  auto& s = run->samples_us;
  const double count = static_cast<double>(s.size());
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q("rtt")},
        {"relays", N(opt.relays)},
        {"p50_us", N(Percentile(s, 0.5))},
        {"p99_us", N(Percentile(s, 0.99))},
        {"samples", N(count)}});
}

// Openings in a timed window: `opt.openers` loops, each repeating `attempt`
// until the window ends. An attempt gives an error text (empty when it
// worked) and sets `done` when the part that is timed has ended; it counts in
// the window it completes in. An attempt still under way when the window ends
// could not count: it is left behind (Finish), not waited for, so the loops
// share their tally through a pointer of their own.
struct Tally {
  std::size_t ok = 0, failed = 0, finished = 0;
  std::string first_err;
};

template <class Attempt>
awaitable<Tally> RunWindow(const char* who, Attempt attempt) {
  auto tally = std::make_shared<Tally>();
  const auto t_begin =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
  const auto t_end = t_begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
  for (int w = 0; w < opt.openers; ++w) {
    asio::co_spawn(
        run->ioc,
        [tally, attempt, t_begin, t_end]() -> awaitable<void> {
          while (Clock::now() < t_end) {
            const auto t0 = Clock::now();
            Clock::time_point t1{};
            std::string e = co_await attempt(t1);
            if (t1 == Clock::time_point{}) t1 = Clock::now();
            if (t1 < t_begin || t1 > t_end) continue;
            if (!e.empty()) {
              ++tally->failed;
              if (tally->first_err.empty()) tally->first_err = e;
              continue;
            }
            ++tally->ok;
            run->samples_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          }
          ++tally->finished;
        },
        asio::detached);
  }
  const auto limit = std::chrono::milliseconds(static_cast<long>((opt.warmup + opt.seconds) * 1000) + 15000);
  if (!co_await WaitUntil(
          [&] { return tally->finished == static_cast<std::size_t>(opt.openers) || Clock::now() > t_end; }, limit))
    Fail(fmt::format("{} did not finish", who));
  co_return *tally;
}

// Time to a working relay: connect, handshake (backend call and dial
// included), first byte from the VNC server; `openers` at a time.
awaitable<void> Admit() {
  run->greet_on_accept = true;
  auto next_id = std::make_shared<std::uint64_t>(0);
  const Tally t = co_await RunWindow("openers", [next_id](Clock::time_point& done) -> awaitable<std::string> {
    Relay r(run->ioc, (*next_id)++);
    r.inbuf.resize(1024);
    Bound bound(r.viewer, std::chrono::milliseconds(10000));
    std::string e = co_await Connect(r);
    bool got = false;
    while (e.empty() && !got)
      if (!co_await ViewerRead(r, [&](std::span<const std::uint8_t> d) { got = got || !d.empty(); })) e = r.why;
    done = Clock::now();
    co_return e;
  });
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q(opt.scenario)},
        {"relays", N(opt.openers)},
        {"per_s", N(static_cast<double>(t.ok) / opt.seconds)},
        {"p50_us", N(Percentile(run->samples_us, 0.5))},
        {"p99_us", N(Percentile(run->samples_us, 0.99))},
        {"failed", N(static_cast<double>(t.failed))},
        {"first_error", Q(t.first_err)}});
  Finish();
}

// The backend alone: the service's authorization POST, `openers` at a time.
awaitable<void> Post() {
  const std::string body = "name=bench&time=0&token=bench-token&key=bench-key";
  auto req = std::make_shared<const std::string>(fmt::format(
      "POST /api/nservice/WebSocketService HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Tarnbox/WebSocket\r\n"
      "Connection: close\r\nContent-Length: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Accept-Encoding: gzip\r\n\r\n{}",
      opt.port, body.size(), body));
  const Tally t = co_await RunWindow("posters", [req](Clock::time_point& done) -> awaitable<std::string> {
    tcp::socket s(run->ioc);
    Bound bound(s, std::chrono::milliseconds(10000));
    std::string e, reply;
    if (auto [ec] = co_await s.async_connect(Target(), use_tuple); ec) e = "connect: " + ec.message();
    if (e.empty()) co_await asio::async_write(s, asio::buffer(*req), use_tuple);
    char buf[2048];
    // read the reply as far as its Content-Length, then close, as the service's client does
    std::size_t want = std::string::npos;
    while (e.empty() && reply.size() < want) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      reply.append(buf, n);
      if (ec || reply.size() > 65536) break;
      if (const auto h = reply.find("\r\n\r\n"); h != std::string::npos && want == std::string::npos) {
        std::string lower = reply.substr(0, h);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("content-length:");
        if (at != std::string::npos) want = h + 4 + std::stoul(lower.substr(at + 15));
      }
    }
    if (e.empty() && reply.find("\"success\"") == std::string::npos) e = "reply: " + reply.substr(0, 60);
    done = Clock::now();
    co_return e;
  });
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q("post")},
        {"relays", N(opt.openers)},
        {"per_s", N(static_cast<double>(t.ok) / opt.seconds)},
        {"p50_us", N(Percentile(run->samples_us, 0.5))},
        {"failed", N(static_cast<double>(t.failed))},
        {"first_error", Q(t.first_err)}});
  Finish();
}

// Viewer side of a held relay: answers pings, echoes the probe upstream.
awaitable<void> HoldViewer(Relay& r) {
  while (co_await ViewerRead(r, [&r](std::span<const std::uint8_t> d) {
    if (opt.ws) {
      AppendClientFrame(r.out, WsOp::Binary, d, kMask);
    } else {
      r.out.insert(r.out.end(), d.begin(), d.end());
    }
  })) {
  }
  r.alive = false;
}

// A probe down and back through every relay: proves each still carries bytes.
awaitable<std::size_t> ProbeAll() {
  std::size_t next = 0, good = 0, done = 0;
  for (int w = 0; w < opt.openers; ++w)
    asio::co_spawn(
        run->ioc,
        [&]() -> awaitable<void> {
          while (next < run->relays.size()) {
            Relay& r = *run->relays[next++];
            std::uint64_t probe[2] = {r.id, 0x5eed};
            std::uint64_t back[2] = {0, 0};
            auto [wec, wn] = co_await asio::async_write(*r.vnc, asio::buffer(probe, 16), use_tuple);
            if (!wec) {
              auto [rec, rn] = co_await asio::async_read(*r.vnc, asio::buffer(back, 16), use_tuple);
              if (!rec && std::memcmp(probe, back, 16) == 0) ++good;
            }
            ++done;
          }
        },
        asio::detached);
  co_await WaitUntil([&] { return done == run->relays.size(); }, std::chrono::milliseconds(60000));
  co_return good;
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit stays and opening says so
  }
}

awaitable<void> Idle() {
  if (opt.pid <= 0) Fail("idle needs --pid");
  co_await Sleep(std::chrono::milliseconds(500));
  const auto [base, procs0] = RssTreeKiB(opt.pid);
  MakeRelays(opt.relays, 1024);
  co_await OpenAll(0, run->relays.size());
  for (auto& r : run->relays) asio::co_spawn(run->ioc, HoldViewer(*r), asio::detached);
  // let lazily touched pages and allocator caches settle before reading
  co_await Sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(opt.settle)));
  const auto [held, procs1] = RssTreeKiB(opt.pid);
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
  if (!co_await WaitUntil(all_open, std::chrono::milliseconds(60000), std::chrono::milliseconds(2)))
    Fail(fmt::format("the other runs of {} did not open their relays within 60 s of this one", opt.sync_dir));
}

awaitable<void> Scale() {
  using std::chrono::milliseconds;
  if (opt.pid <= 0) Fail("scale needs --pid");
  co_await Sleep(milliseconds(500));
  const long rss0 = RssTreeKiB(opt.pid).first;
  const int fd0 = FdCount(opt.pid);
  MakeRelays(opt.relays, 1024);
  const auto t_open = Clock::now();
  co_await OpenAll(0, run->relays.size());
  const double open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  for (auto& r : run->relays) asio::co_spawn(run->ioc, HoldViewer(*r), asio::detached);
  const int fd1 = FdCount(opt.pid);
  const std::size_t relay_fds1 = RelaySocketsOf(opt.pid);
  co_await Rendezvous();
  // held for the whole period; a relay that ends early is lost
  const double hold_from = WallNow();
  long rss1 = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.hold));
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    co_await Sleep(std::min<Clock::duration>(milliseconds(1000), end - now));
    rss1 = std::max(rss1, RssTreeKiB(opt.pid).first);
  }
  const double hold_to = WallNow();
  std::size_t lost = 0;
  std::uint64_t min_pings = ~0ull;
  for (auto& r : run->relays) {
    lost += !r->alive;
    min_pings = std::min(min_pings, r->pings);
  }
  const std::size_t good = co_await ProbeAll();
  // close every relay from the viewer's side and wait for the relay to let go
  for (auto& r : run->relays) {
    boost::system::error_code ec;
    r->viewer.close(ec);
  }
  const auto t_close = Clock::now();
  // Released: the two descriptors of every relay gone, counted down from the
  // held figure rather than up to the first one (the service may have opened
  // others since, to its backend say), and none of the sockets it still holds
  // a relay connection.
  const int fd_relays_gone = fd1 - 2 * opt.relays;
  const bool released =
      co_await WaitUntil([&] { return FdCount(opt.pid) <= fd_relays_gone && RelaySocketsOf(opt.pid) == 0; },
                         milliseconds(30000), milliseconds(50));
  const auto t_released = Clock::now();
  const double release_s = std::chrono::duration<double>(t_released - t_close).count();
  // the service hands freed memory back at a later sweep tick: watch it fall
  // and keep the lowest reading, with how long after the release it came
  long rss2 = RssTreeKiB(opt.pid).first;
  double settle_s = 0;
  const auto watch_end =
      t_released + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.rss_wait));
  while (Clock::now() < watch_end) {
    co_await Sleep(milliseconds(1000));
    if (const long rss = RssTreeKiB(opt.pid).first; rss < rss2) {
      rss2 = rss;
      settle_s = std::chrono::duration<double>(Clock::now() - t_released).count();
    }
  }
  const int fd2 = FdCount(opt.pid);
  const std::size_t relay_fds2 = RelaySocketsOf(opt.pid);
  Emit({{"relay", Q(opt.label)},
        {"scenario", Q("scale")},
        {"relays", N(opt.relays)},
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
        {"fd_after", N(fd2)},
        {"relay_fds_held", N(static_cast<double>(relay_fds1))},
        {"relay_fds_after", N(static_cast<double>(relay_fds2))},
        {"released_s", N(released ? release_s : -1)},
        {"rss_before_kib", N(rss0)},
        {"rss_held_kib", N(rss1)},
        {"rss_after_kib", N(rss2)},
        {"rss_settle_s", N(settle_s)}});
}

// A management backend that admits every viewer to --answer, as fast as it can.
awaitable<void> BackendSession(tcp::socket s) {
  if (!co_await AdmitOneRequest(s, opt.answer)) co_return;
  // the caller closes first (its reply has a length); our reset then spares both ends a TIME_WAIT
  Bound bound(s, std::chrono::milliseconds(10000));
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
  }
  ResetOnClose(s);
}

awaitable<void> Backend() {
  tcp::acceptor acc(run->ioc, Target());
  acc.listen(4096);
  fmt::print("backend listening on 127.0.0.1:{}\n", opt.port);
  std::fflush(stdout);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(use_tuple);
    if (ec) {
      co_await Sleep(std::chrono::milliseconds(5));
      continue;
    }
    asio::co_spawn(run->ioc, BackendSession(std::move(sock)), asio::detached);
  }
}

void Usage() {
  std::fputs(
      "usage: tarn-load down|up|rtt|admit|idle|scale|post|backend --connect PORT [--vnc-port PORT]\n"
      "  [--mode ws|tcp] [--label NAME] [--path TARGET] [--relays N] [--openers N] [--seconds S]\n"
      "  [--warmup S] [--hold S] [--settle S] [--rss-wait S] [--sync DIR --parties N] [--pid PID]\n"
      "  [--answer HOST:PORT] [--limit S]\n",
      stderr);
  std::exit(2);
}

void Parse(int argc, char** argv) {
  if (argc < 2) Usage();
  opt.scenario = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) Usage();
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--connect")
      opt.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--vnc-port")
      opt.vnc_port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--mode")
      opt.ws = v == "ws";
    else if (k == "--label")
      opt.label = v;
    else if (k == "--path")
      opt.path = v;
    else if (k == "--relays")
      opt.relays = std::stoi(v);
    else if (k == "--openers")
      opt.openers = std::stoi(v);
    else if (k == "--seconds")
      opt.seconds = std::stod(v);
    else if (k == "--warmup")
      opt.warmup = std::stod(v);
    else if (k == "--hold")
      opt.hold = std::stod(v);
    else if (k == "--settle")
      opt.settle = std::stod(v);
    else if (k == "--rss-wait")
      opt.rss_wait = std::stod(v);
    else if (k == "--sync")
      opt.sync_dir = v;
    else if (k == "--parties")
      opt.parties = std::stoi(v);
    else if (k == "--pid")
      opt.pid = std::stoi(v);
    else if (k == "--answer")
      opt.answer = v;
    else if (k == "--limit")
      opt.limit = std::stod(v);
    else
      Usage();
  }
  if (opt.port == 0) Usage();
}

}  // namespace

int main(int argc, char** argv) {
  Parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  Run r;
  run = &r;
  // every run ends by itself: a hung relay fails it rather than stalling the table
  // (a scale run also waits up to 60 s for the runs it holds with, and watches memory after the close)
  const double limit = opt.limit > 0 ? opt.limit
                                     : opt.warmup + opt.seconds + opt.settle +
                                           (opt.hold + opt.rss_wait + 60) * (opt.scenario == "scale") + 180;
  std::thread([limit] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    Fail(fmt::format("run exceeded its {} s limit", limit));
  }).detach();

  std::optional<tcp::acceptor> acc;
  if (opt.scenario != "backend" && opt.scenario != "post") {
    if (opt.vnc_port == 0) Usage();
    acc.emplace(r.ioc);
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opt.vnc_port);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(4096);
    asio::co_spawn(r.ioc, Acceptor(*acc), asio::detached);
  }
  std::function<awaitable<void>()> scenario;
  const std::map<std::string, std::function<awaitable<void>()>> table = {
      {"down", Down}, {"up", Up},       {"rtt", Rtt},   {"admit", Admit},
      {"idle", Idle}, {"scale", Scale}, {"post", Post}, {"backend", Backend}};
  auto it = table.find(opt.scenario);
  if (it == table.end()) Usage();
  asio::co_spawn(r.ioc, it->second(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Fail(ex.what());
      }
    }
    r.ioc.stop();
  });
  r.ioc.run();
  std::fflush(nullptr);
  // the relays still open end with the process
  ::_exit(0);
}
