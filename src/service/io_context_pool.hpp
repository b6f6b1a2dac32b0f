// One io_context per core, each run by one thread: a connection lives on one
// of them, so its work never crosses threads or waits on a lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace tarn::service {

class IoContextPool {
 public:
  // `size` contexts; at least one.
  explicit IoContextPool(unsigned size);

  // The first context: listeners, signals and the sweep live there.
  boost::asio::io_context& main() { return *contexts_.front(); }
  // An executor of each context, for the server to spread connections over.
  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

  // Runs every context until Stop: the others on threads of their own, the
  // main one on the calling thread; returns when all have stopped. An error
  // thrown by a handler outside any connection's coroutine ends that
  // handler's work alone, never the thread.
  void Run();
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::any_io_executor> executors_;
};

}  // namespace tarn::service
