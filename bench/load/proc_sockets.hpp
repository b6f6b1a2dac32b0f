// Which of a process's descriptors still belong to relays, told from outside
// the process: its descriptor links name socket inodes, and /proc/net/tcp and
// /proc/net/tcp6 give each inode's ports and state. A relay holds two: the
// viewer's connection, accepted on the service's port, and the one it dialled
// to the VNC server.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::bench {

struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
};

namespace detail {

inline std::string_view NextField(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return line = {};
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const auto field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <class T>
bool Hex(std::string_view s, T& v) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90" or the 32-digit IPv6 form: the port is the hex after the colon.
inline bool Port(std::string_view addr, std::uint16_t& port) {
  const auto colon = addr.rfind(':');
  return colon != std::string_view::npos && Hex(addr.substr(colon + 1), port);
}

}  // namespace detail

// Adds the sockets listed in the text of /proc/net/tcp or /proc/net/tcp6 to
// `out`, by inode. The header and lines that do not parse are skipped.
inline void ParseProcNetTcp(std::string_view text, std::unordered_map<std::uint64_t, TcpSocket>& out) {
  constexpr unsigned kListen = 0x0A;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view f[10];
    for (auto& x : f) x = detail::NextField(line);
    TcpSocket s;
    unsigned state = 0;
    std::uint64_t inode = 0;
    if (f[0] == "sl" || !detail::Port(f[1], s.local_port) || !detail::Port(f[2], s.remote_port) ||
        !detail::Hex(f[3], state))
      continue;
    const auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);  // decimal
    if (ec != std::errc() || p != f[9].data() + f[9].size() || inode == 0) continue;
    s.listening = state == kListen;
    out[inode] = s;
  }
}

// The inode of a descriptor link such as "socket:[123]"; 0 for anything else.
inline std::uint64_t SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  std::uint64_t inode = 0;
  const auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return ec == std::errc() && p == digits.data() + digits.size() ? inode : 0;
}

// How many of `inodes` (a process's sockets) are relay connections: accepted
// on `listen_port` (the listener itself excluded) or dialled to `vnc_port`.
inline std::size_t CountRelaySockets(const std::vector<std::uint64_t>& inodes,
                                     const std::unordered_map<std::uint64_t, TcpSocket>& table,
                                     std::uint16_t listen_port, std::uint16_t vnc_port) {
  std::size_t n = 0;
  for (const auto inode : inodes) {
    const auto it = table.find(inode);
    if (it == table.end()) continue;
    const TcpSocket& s = it->second;
    n += (s.local_port == listen_port && !s.listening) || s.remote_port == vnc_port;
  }
  return n;
}

}  // namespace tarn::bench
