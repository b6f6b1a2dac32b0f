// Admissions: openings in a timed window, `openers` at a time, each a new
// connection from the first byte to the answer that counts: a working relay
// (the VNC server's greeting at the viewer), or the backend's answer alone.
#include "load_relays.hpp"
#include "load_results.hpp"
#include "scenarios.hpp"

#include "socket_limits.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tarn::load {
namespace {

// `opt.openers` loops, each repeating `attempt` until the window ends. An
// attempt gives an error text (empty when it worked) and sets `done` when the
// part that is timed has ended; it counts in the window it completes in. An
// attempt still under way when the window ends could not count: it is left
// behind (Finish), not waited for, so the loops share their tally through a
// pointer of their own.
struct Tally {
  std::size_t ok = 0, failed = 0, finished = 0;
  std::string first_err;
};

template <class Attempt>
awaitable<Tally> RunWindow(const char* who, Attempt attempt) {
  auto tally = std::make_shared<Tally>();
  const auto t_begin = Clock::now() + bench::Seconds(opt.warmup);
  const auto t_end = t_begin + bench::Seconds(opt.seconds);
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
  const auto limit = bench::Seconds(opt.warmup + opt.seconds + 15);
  if (!co_await bench::WaitUntil(
          [&] { return tally->finished == static_cast<std::size_t>(opt.openers) || Clock::now() > t_end; }, limit))
    Fail(fmt::format("{} did not finish", who));
  co_return *tally;
}

}  // namespace

// Time to a working relay: connect, handshake (backend call and dial
// included), first byte from the VNC server.
awaitable<void> Admit() {
  run->greet_on_accept = true;
  auto next_id = std::make_shared<std::uint64_t>(0);
  const Tally t = co_await RunWindow("openers", [next_id](Clock::time_point& done) -> awaitable<std::string> {
    Relay r(run->ioc, (*next_id)++);
    r.inbuf.resize(1024);
    bench::Bound bound(r.viewer, std::chrono::milliseconds(10000));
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

awaitable<void> Post() {
  const std::string body = "name=bench&time=0&token=bench-token&key=bench-key";
  auto req = std::make_shared<const std::string>(fmt::format(
      "POST /api/nservice/WebSocketService HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Tarnbox/WebSocket\r\n"
      "Connection: close\r\nContent-Length: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Accept-Encoding: gzip\r\n\r\n{}",
      opt.port, body.size(), body));
  const Tally t = co_await RunWindow("posters", [req](Clock::time_point& done) -> awaitable<std::string> {
    tcp::socket s(run->ioc);
    bench::Bound bound(s, std::chrono::milliseconds(10000));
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

}  // namespace tarn::load
