/*
 * Turns the command line into an Options value: a scenario word first, then name and value pairs.
 * Options not given keep the defaults of the struct. The checks that involve the scenario or a
 * range come after the loop, so the order of the options does not matter. Whatever these checks
 * refuse ends in Usage, which does not return.
 */
#include "load_options.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarn::load {

void Usage() {
  std::fputs(
      "usage: tarn-load down|up|rtt|admit|idle|scale|post|backend --connect PORT [--vnc-port PORT]\n"
      "  [--mode ws|tcp] [--label NAME] [--path TARGET] [--relays N] [--openers N] [--seconds S]\n"
      "  [--warmup S] [--hold S] [--settle S] [--rss-wait S] [--sync DIR --parties N]\n"
      "  [--pid PID [--pid-also PID]] [--answer HOST:PORT[,HOST:PORT...]] [--limit S]\n"
      "  [--tls-ca FILE [--tls-name NAME]] [--sources N] [--vnc-hosts N] [--extra N]\n",
      stderr);
  // Callers rely on this exit: ParseOptions goes on to read argv[1] and argv[i + 1] right after
  // its checks.
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options opt;
  if (argc < 2) Usage();
  opt.scenario = argv[1];
  for (int i = 2; i < argc; i += 2) {
    // Each option needs a value. "down --connect" gives argc 3, so at i = 2 the value would be
    // argv[3], past the last argument.
    if (i + 1 >= argc) Usage();
    const std::string k = argv[i], v = argv[i + 1];
    // Names must match exactly, and a repeated option keeps its last value. For --mode, only the
    // exact text ws selects WebSocket framing; other values select raw TCP.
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
    else if (k == "--pid-also")
      opt.pid_also = std::stoi(v);
    else if (k == "--answer")
      opt.answer = v;
    else if (k == "--limit")
      opt.limit = std::stod(v);
    else if (k == "--tls-ca")
      opt.tls_ca = v;
    else if (k == "--tls-name")
      opt.tls_name = v;
    else if (k == "--sources")
      opt.sources = std::stoi(v);
    else if (k == "--vnc-hosts")
      opt.vnc_hosts = std::stoi(v);
    else if (k == "--extra")
      opt.extra = std::stoi(v);
    else
      Usage();
  }
  if (opt.port == 0 || opt.sources < 0 || opt.sources > 250 || opt.vnc_hosts < 0 || opt.vnc_hosts > 250 ||
      opt.extra < 0)
    Usage();
  // Only backend and post can do without a VNC port.
  if (opt.scenario != "backend" && opt.scenario != "post" && opt.vnc_port == 0) Usage();
  return opt;
}

}  // namespace tarn::load
