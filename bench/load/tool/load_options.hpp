// The load tool's command line: one scenario and the options it reads.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::load {

struct Options {
  std::string scenario;
  std::string label = "relay";
  bool ws = true;
  std::uint16_t port = 0;      // where the viewers connect
  std::uint16_t vnc_port = 0;  // the VNC server this tool plays
  std::string path = "/websockify?name=bench&time=0&token=bench-token";
  std::string answer;  // backend mode: the VNC addresses it hands out, in turn (comma-separated)
  int relays = 1;
  int openers = 50;
  double seconds = 3;
  double warmup = 0.5;
  double hold = 60;
  double settle = 2;     // idle: wait before reading the held memory
  double rss_wait = 20;  // scale: how long to watch memory fall after the close
  std::string sync_dir;  // scale: where the runs holding together meet
  int parties = 1;
  double limit = 0;    // hard bound on the whole run; 0: derived
  int pid = 0;         // the relay's process, for memory and descriptors
  int pid_also = 0;    // idle: a second process tree counted with it (a TLS front and the service behind it)
  std::string tls_ca;  // wss://: the viewers speak TLS and trust only these CAs
  std::string tls_name = "localhost";  // wss://: the name (or address) the certificate must carry
  int sources = 0;                     // viewers bound to 127.0.0.2 .. 127.0.0.(1+N) in turn; 0: the kernel picks
  int vnc_hosts = 0;                   // the VNC server listens on 127.0.1.1 .. 127.0.1.N; 0: on 127.0.0.1
  int extra = 0;                       // scale: relays opened while the others are held, timed
};

// Reads the command line; prints the usage and exits 2 when it does not parse.
Options ParseOptions(int argc, char** argv);

[[noreturn]] void Usage();

}  // namespace tarn::load
