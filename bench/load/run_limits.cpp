#include "run_limits.hpp"

#include <sys/resource.h>
#include <chrono>
#include <thread>

namespace tarn::bench {

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit stays and opening says so
  }
}

void BoundTheRun(double seconds, std::function<void(double seconds)> expire) {
  std::thread([seconds, expire = std::move(expire)] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    expire(seconds);
  }).detach();
}

}  // namespace tarn::bench
