#include "service/stdout_line.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <string>

namespace tarn::service {
namespace {
std::atomic<int> g_fd{STDOUT_FILENO};
}

void PrintLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const int fd = g_fd.load(std::memory_order_relaxed);
  const char* p = buf.data();
  std::size_t left = buf.size();
  // A pipe or terminal takes a short line whole; the loop only matters for a
  // full pipe, where losing the rest of the line would be worse.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken stdout
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void SetOutputFdForTest(int fd) { g_fd.store(fd < 0 ? STDOUT_FILENO : fd); }

}  // namespace tarn::service
