// Name lookups for the TCP dial, on a bounded pool of lookup threads.  The
// system's lookup cannot be stopped once it has started, so a dial whose
// time limit runs out abandons its lookup instead of waiting for it: the
// thread finishes it later and drops the result.  Lookups of different dials
// run side by side, up to the pool's size.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::net {

struct LookupResult {
  boost::system::error_code ec;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// A blocking lookup of host and port (a name or a number each).
using LookupFunc = std::function<LookupResult(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo), as Asio's resolver calls it.
LookupResult SystemLookup(const std::string& host, const std::string& port);

class NameLookups {
 public:
  static constexpr std::size_t kDefaultThreads = 64;

  explicit NameLookups(std::size_t max_threads = kDefaultThreads, LookupFunc lookup = SystemLookup);
  // Joins the threads: every lookup function running must be able to return.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The process's pool over the system's resolver.  Never destroyed: a
  // lookup that hangs cannot be interrupted, so nothing may wait for it.
  static NameLookups& Default();

  // Looks host and port up on a pool thread and completes on the calling
  // coroutine's executor (one thread or a strand, as a connection's is) by
  // `deadline` at the latest, then with boost::asio::error::timed_out.
  boost::asio::awaitable<LookupResult> Lookup(std::string host, std::string port,
                                              std::chrono::steady_clock::time_point deadline);

 private:
  struct Job;
  void Submit(std::shared_ptr<Job> job);
  void Work();

  const std::size_t max_threads_;
  const LookupFunc lookup_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace tarn::net
