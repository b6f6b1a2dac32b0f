// The backend: a management backend that admits every viewer to --answer, as
// fast as it can, for the service instances of a bench run.
#include "load_relays.hpp"
#include "scenarios.hpp"

#include "accept_loop.hpp"
#include "static_backend.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tarn::load {

awaitable<void> Backend() {
  tcp::acceptor acc = bench::ListenLoopback(run->ioc.get_executor(), opt.port);
  fmt::print("backend listening on 127.0.0.1:{}\n", opt.port);
  std::fflush(stdout);
  co_await bench::AcceptLoop(acc, [](tcp::socket s) { return bench::ServeAdmission(std::move(s), opt.answer); });
}

}  // namespace tarn::load
