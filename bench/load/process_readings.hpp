// Readings of another process from /proc: its resident memory and how many
// descriptors it holds.
#pragma once

namespace tarn::bench {

// VmRSS of `pid` in KiB; 0 when the process is gone.
long RssKiB(int pid);

// The number of open descriptors of `pid`; 0 when the process is gone.
int FdCount(int pid);

}  // namespace tarn::bench
