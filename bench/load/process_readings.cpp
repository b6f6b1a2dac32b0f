/*
 * Takes readings of a process from Linux's /proc, opening it afresh on each call and keeping
 * nothing between calls. Memory comes from the status text, either for one process or summed over
 * a tree built from a single pass over all parents. Relay sockets come from joining two sources:
 * the inodes that the descriptor links name, and the kernel's TCP tables, which say what those
 * inodes are. A process that has gone yields empty reads and so zeros, not an error.
 */
#include "process_readings.hpp"

#include "proc_sockets.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::bench {

long RssKiB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int FdCount(int pid) {
  int n = 0;
  if (DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

namespace {

// Every process's parent, by pid.
std::map<int, int> ParentsOfAll() {
  std::map<int, int> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f(fmt::format("/proc/{}/stat", pid));
      std::string s((std::istreambuf_iterator<char>(f)), {});
      // The command name stands in parentheses and may itself hold spaces or ')', so fields are
      // counted from the last one: in "7 (a) b) S 1" the text two past it is "S 1", giving parent
      // 1.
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

}  // namespace

std::pair<long, int> RssTreeKiB(int pid) {
  const auto parent = ParentsOfAll();
  std::vector<int> tree{pid};
  // The list grows while it is walked, hence the index, which stays valid when push_back
  // reallocates. With 11 and 12 under 10, and 13 under 11, it becomes 10, 11, 12, 13.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [p, pp] : parent)
      if (pp == tree[i]) tree.push_back(p);
  long sum = 0;
  // A process that ended since the parents were read adds 0 KiB but stays in the count.
  for (int p : tree) sum += RssKiB(p);
  return {sum, static_cast<int>(tree.size())};
}

std::size_t RelaySocketsOf(int pid, std::uint16_t listen_port, std::uint16_t vnc_port) {
  std::vector<std::uint64_t> inodes;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  if (DIR* d = ::opendir(dir.c_str())) {
    char link[64];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // readlinkat writes no terminating NUL, so the link's text is bounded by n alone.
      const auto n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
      if (n > 0)
        if (const auto inode = SocketInode({link, static_cast<std::size_t>(n)})) inodes.push_back(inode);
    }
    ::closedir(d);
  }
  std::unordered_map<std::uint64_t, TcpSocket> table;
  for (const char* f : {"tcp", "tcp6"}) {
    // The table is read through the process's own /proc entry because it lists the sockets of that
    // process's network namespace.
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, f));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ParseProcNetTcp(text, table);
  }
  return CountRelaySockets(inodes, table, listen_port, vnc_port);
}

}  // namespace tarn::bench
