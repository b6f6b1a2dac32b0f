/*
 * Runs one single-threaded io_context per slot and keeps them alive together: Run blocks its
 * caller until the main context stops, then stops and joins the rest.
 */
#include "service/io_context_pool.hpp"

#include "net/line_writer.hpp"

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace tarn::service {
namespace asio = boost::asio;

namespace {

void RunCatching(asio::io_context& ctx) {
  for (;;) {
    try {
      // After a throw, run() may be called again without restart(), so the loop goes on with the
      // handlers still queued; a normal return ends it.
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

IoContextPool::IoContextPool(unsigned size) {
  for (unsigned i = 0; i < std::max(1u, size); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    executors_.push_back(contexts_.back()->get_executor());
  }
}

void IoContextPool::Run() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.reserve(contexts_.size());
  // Without a guard, a context with no work yet would return from run() at once and its thread
  // would end.
  for (auto& c : contexts_) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([&ctx = *contexts_[i]] { RunCatching(ctx); });
  RunCatching(main());
  Stop();
  for (auto& t : threads) t.join();
}

void IoContextPool::Stop() {
  for (auto& c : contexts_) c->stop();
}

}  // namespace tarn::service
