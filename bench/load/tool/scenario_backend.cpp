// The backend: a management backend that admits every viewer to --answer, as
// fast as it can, for the service instances of a bench run; a list of
// addresses is handed out in turn.
#include "load_relays.hpp"
#include "scenarios.hpp"

#include "accept_loop.hpp"
#include "static_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tarn::load {

awaitable<void> Backend() {
  tcp::acceptor acc = bench::ListenLoopback(run->ioc.get_executor(), opt.port);
  fmt::print("backend listening on 127.0.0.1:{}\n", opt.port);
  std::fflush(stdout);
  std::vector<std::string> answers;
  for (std::size_t at = 0; at <= opt.answer.size();) {
    const auto comma = std::min(opt.answer.find(',', at), opt.answer.size());
    answers.push_back(opt.answer.substr(at, comma - at));
    at = comma + 1;
  }
  std::size_t next = 0;
  co_await bench::AcceptLoop(
      acc, [&](tcp::socket s) { return bench::ServeAdmission(std::move(s), answers[next++ % answers.size()]); });
}

}  // namespace tarn::load
