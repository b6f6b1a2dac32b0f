#include "net/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One lookup, shared by the dial that waits for it and the thread that runs it.
struct NameLookups::Job {
  std::string host;
  std::string port;
  asio::any_io_executor ex;

  std::mutex mu;
  bool done = false;
  LookupResult result;
  // The dial's wake-up, set while the dial waits; cleared (under mu) once it
  // no longer does, so a late result is dropped.
  asio::steady_timer* wake = nullptr;
};

LookupResult SystemLookup(const std::string& host, const std::string& port) {
  // A blocking resolve on a private context calls getaddrinfo right here.
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  LookupResult out;
  auto results = resolver.resolve(host, port, out.ec);
  if (!out.ec) {
    for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
  }
  return out;
}

NameLookups::NameLookups(std::size_t max_threads, LookupFunc lookup)
    : max_threads_(max_threads > 0 ? max_threads : kDefaultThreads), lookup_(std::move(lookup)) {}

NameLookups::~NameLookups() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

NameLookups& NameLookups::Default() {
  static auto* pool = new NameLookups();
  return *pool;
}

void NameLookups::Submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    // A new thread only when none is free: lookups never queue behind a
    // running one while the pool has room.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { Work(); });
  }
  ready_.notify_one();
}

void NameLookups::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (stop_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    bool wanted = false;
    {
      std::lock_guard jl(job->mu);
      wanted = job->wake != nullptr;
    }
    // A dial that gave up while its lookup queued needs no lookup at all.
    LookupResult result = wanted ? lookup_(job->host, job->port) : LookupResult{};
    {
      std::lock_guard jl(job->mu);
      job->result = std::move(result);
      job->done = true;
      if (job->wake) {
        // The wake-up is touched on the dial's own executor only.  A past
        // expiry also wakes a wait that has not started yet.
        asio::post(job->ex, [job] {
          std::lock_guard l(job->mu);
          if (job->wake) job->wake->expires_at(std::chrono::steady_clock::time_point::min());
        });
      }
    }
    lock.lock();
  }
}

asio::awaitable<LookupResult> NameLookups::Lookup(std::string host, std::string port,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto job = std::make_shared<Job>();
  job->host = std::move(host);
  job->port = std::move(port);
  job->ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(job->ex, deadline);
  job->wake = &wake;
  // However this coroutine ends (also destroyed unfinished), the thread
  // must no longer reach its timer.
  struct Abandon {
    Job& job;
    ~Abandon() {
      std::lock_guard l(job.mu);
      job.wake = nullptr;
    }
  } abandon{*job};
  Submit(job);
  // Ends at the deadline, or earlier when the thread cancels it.
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard l(job->mu);
  job->wake = nullptr;
  if (!job->done) co_return LookupResult{asio::error::timed_out, {}};
  co_return std::move(job->result);
}

}  // namespace tarn::net
