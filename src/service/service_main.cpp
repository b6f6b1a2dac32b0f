#include "service/service_main.hpp"

#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "net/line_writer.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"
#include "service/backend_resolver.hpp"
#include "service/settings.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace tarn::service {
namespace {

void StderrLine(const std::string& text) { net::Lines().Write(net::LineStream::kErr, text); }

// Every relay holds two descriptors: take as many as the system allows.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit simply stays
  }
}

// Runs `ctx` until it stops. An error thrown by a handler outside any
// connection's coroutine ends that handler's work alone, never the thread.
void RunCatching(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      net::StderrLine(fmt::format("a handler ended by an error: {}", e.what()));
    } catch (...) {
      net::StderrLine("a handler ended by an error");
    }
  }
}

}  // namespace

int vnc() {
  // a viewer that vanishes mid-write must not end the process
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();

  // one io_context per core, each run by one thread: a connection lives on
  // one of them, so its work never crosses threads or waits on a lock
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::any_io_executor> workers;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    workers.push_back(contexts.back()->get_executor());
  }
  boost::asio::io_context& main_ctx = *contexts.front();

  relay::ProxyConfig cfg;
  cfg.CheckOrigin = [](const net::HttpRequest&) { return true; };
  cfg.GetBackend = getBackend;
  auto handler = relay::NewWebsocketVncProxyHandler(main_ctx.get_executor(), std::move(cfg));

  net::HttpRouter router;
  router.Handle("/websockify", [handler](net::HttpExchange& ex) { return handler->ServeHTTP(ex); });

  net::HttpServer server(main_ctx, router);
  server.SetWorkers(workers);
  if (net::Error err = server.Listen(static_cast<std::uint16_t>(Port))) {
    StderrLine(err.text());
    return 1;
  }
  int status = 0;
  boost::asio::co_spawn(server.executor(), server.Serve(), [&](std::exception_ptr, net::Error err) {
    StderrLine(err ? err.text() : "serving ended");
    status = 1;
    for (auto& c : contexts) c->stop();
  });

  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  guards.reserve(contexts.size());
  for (auto& c : contexts) guards.push_back(boost::asio::make_work_guard(*c));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ctx = *contexts[i]] { RunCatching(ctx); });
  RunCatching(main_ctx);
  for (auto& c : contexts) c->stop();
  for (auto& t : pool) t.join();
  return status;
}

}  // namespace tarn::service
