// Readings of another process from /proc: its resident memory (alone or
// with the processes below it, for relays that fork), how many descriptors it
// holds, and how many of those are still relay connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarn::bench {

// VmRSS of `pid` in KiB; 0 when the process is gone.
long RssKiB(int pid);

// The number of open descriptors of `pid`; 0 when the process is gone.
int FdCount(int pid);

// Resident memory in KiB of `pid` and every process below it, with their count.
std::pair<long, int> RssTreeKiB(int pid);

// How many of `pid`'s descriptors are still relay connections: accepted on
// `listen_port` or dialled to `vnc_port`. A socket the kernel has already
// taken out of its tables (reset, fully closed) but the process still holds
// is not seen here; the descriptor count is what catches those.
std::size_t RelaySocketsOf(int pid, std::uint16_t listen_port, std::uint16_t vnc_port);

}  // namespace tarn::bench
