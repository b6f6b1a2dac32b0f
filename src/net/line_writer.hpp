// The one writer of the process's lines on standard output and standard
// error. Callers hand over whole lines; a thread of its own per stream writes
// each with one write(2), in the order they were handed over, so a stalled
// stream never holds up a network thread. Each stream's queue is bounded:
// the awaitable form waits for room (and for its line to be written), the
// blocking form blocks its caller, the non-blocking form drops the line.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarn::net {

enum class LineStream { kOut, kErr };

class LineWriter {
 public:
  using Done = boost::asio::any_completion_handler<void()>;

  // Bytes of lines a stream holds before its writers wait.
  static constexpr std::size_t kDefaultQueueBytes = std::size_t{256} * 1024;

  explicit LineWriter(std::size_t queue_bytes = kDefaultQueueBytes);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` and a line feed, blocking the caller while the queue is
  // full. For start-up and other threads that may wait.
  void Write(LineStream s, std::string_view line);

  // Queues the line unless the queue is full; returns whether it did. Never blocks.
  bool TryWrite(LineStream s, std::string_view line);

  // Completes once the line has been written (or its write has failed);
  // while the queue is full the line waits for room, holding up only the
  // caller.
  template <typename Token>
  auto AsyncWrite(LineStream s, std::string line, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, s](auto handler, std::string l) { Enqueue(s, std::move(l), Done(std::move(handler))); }, token,
        std::move(line));
  }

  // Returns once every line handed over before the call has been written,
  // or false once `bound` has passed.
  bool Flush(std::chrono::milliseconds bound = std::chrono::milliseconds::max());

  // Where a stream's lines go; -1 restores the standard descriptor. Lines
  // already handed over are written to the old descriptor first.
  void SetFd(LineStream s, int fd);

 private:
  struct Entry {
    std::string text;  // the line with its line feed
    Done done;
  };
  struct Queue {
    int fd = -1;
    int standard_fd = -1;
    std::mutex mu;
    std::condition_variable has_line;
    std::condition_variable has_room;  // also: the queue has drained
    std::deque<Entry> lines;           // the front one is being written
    std::deque<Entry> waiting;         // awaitable lines that found no room
    std::size_t bytes = 0;
    std::size_t written = 0;  // lines written so far, for Flush
    std::size_t queued = 0;   // lines handed over so far
    bool stop = false;
    std::thread thread;
  };

  Queue& Of(LineStream s) { return s == LineStream::kOut ? out_ : err_; }
  bool HasRoom(const Queue& q, std::size_t n) const { return q.bytes == 0 || q.bytes + n <= limit_; }
  // Queues `e` for the writer thread; called with the queue's lock, releases it.
  static void Put(Queue& q, std::unique_lock<std::mutex>& lk, Entry e);
  void Enqueue(LineStream s, std::string line, Done done);
  void Run(Queue& q);

  const std::size_t limit_;
  Queue out_;
  Queue err_;
};

// The process's writer, started on first use and never torn down: lines
// queued when the process exits are written first, for up to two seconds.
LineWriter& Lines();

// Standard error's line with the local time in front, as the HTTP server
// writes it: "2026/01/02 15:04:05 text". Never blocks.
void StderrLine(std::string_view text);

}  // namespace tarn::net
