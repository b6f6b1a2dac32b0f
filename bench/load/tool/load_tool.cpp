// tarn-load: plays both ends of a relay under load. It is the viewers (a real
// WebSocket handshake and masked frames, or plain TCP for relays without
// framing; wss:// with --tls-ca, the server's certificate checked) and the
// VNC server they reach (a TCP listener it owns), checks every byte that
// crosses, and prints one JSON line per result.
//
//   tarn-load SCENARIO --label NAME --connect PORT [--mode ws|tcp] [options]
//
// Scenarios (one file each, scenario_*.cpp): down, up (bulk MB/s), rtt
// (16-byte echo, p50/p99), admit (opens per second), idle (memory per idle
// relay of --pid), scale (hold, ping, probe and close), post (the backend
// alone), backend (a static backend that admits every viewer to --answer).
//
// Several scale runs against as many service instances can hold their relays
// at the same time: with --sync DIR --parties N each waits, once its relays
// are open, until all N have said so in DIR, and only then starts its hold.
#include "load_options.hpp"
#include "load_relays.hpp"
#include "load_results.hpp"
#include "scenarios.hpp"

#include "accept_loop.hpp"
#include "run_limits.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <string>

using namespace tarn::load;

int main(int argc, char** argv) {
  opt = ParseOptions(argc, argv);
  const std::map<std::string, std::function<awaitable<void>()>> table = {
      {"down", Down}, {"up", Up},       {"rtt", RoundTrip}, {"admit", Admit},
      {"idle", Idle}, {"scale", Scale}, {"post", Post},     {"backend", Backend}};
  auto it = table.find(opt.scenario);
  if (it == table.end()) Usage();
  std::signal(SIGPIPE, SIG_IGN);
  tarn::bench::RaiseOpenFileLimit();
  Run r;
  run = &r;
  // every run ends by itself: a hung relay fails it rather than stalling the table
  // (a scale run also waits up to 60 s for the runs it holds with, and watches memory after the close)
  const double limit = opt.limit > 0 ? opt.limit
                                     : opt.warmup + opt.seconds + opt.settle +
                                           (opt.hold + opt.rss_wait + 60) * (opt.scenario == "scale") + 180;
  tarn::bench::BoundTheRun(limit, [](double s) { Fail(fmt::format("run exceeded its {} s limit", s)); });

  // the VNC server behind every relay, for the scenarios that open relays
  // (on several addresses with --vnc-hosts: the service's dials to one address and port run out of ports)
  std::list<tcp::acceptor> vnc;
  if (opt.scenario != "backend" && opt.scenario != "post") {
    for (int i = 0; i < std::max(1, opt.vnc_hosts); ++i) {
      const std::string host = opt.vnc_hosts > 0 ? fmt::format("127.0.1.{}", i + 1) : "127.0.0.1";
      vnc.push_back(tarn::bench::ListenLoopback(r.ioc.get_executor(), opt.vnc_port, host.c_str()));
      asio::co_spawn(r.ioc, tarn::bench::AcceptLoop(vnc.back(), ServeVnc), asio::detached);
    }
  }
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
