/*
 * Two background threads drain one queue each, sharing it with callers under that queue's mutex. A
 * line enters `lines` while its bytes fit and otherwise blocks its caller, is refused, or is
 * parked in `waiting`. The thread writes the front line, runs its completion, gives its bytes back
 * and then moves parked lines across. The `queued` and `written` counts let Flush and SetFd wait
 * for a fixed point in the stream.
 */
#include "net/line_writer.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace tarn::net {
namespace asio = boost::asio;

namespace {

std::string WithLineFeed(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  return text;
}

// Writes the whole line, one write(2) unless the descriptor takes less; a
// descriptor that fails has nowhere left to report to.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking descriptor that is full is waited for here, with no time limit, rather
        // than losing the rest of the line.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;
    }
    // A short write goes on where it stopped: with 60 of 100 bytes taken, the next write starts at
    // byte 60.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Complete(LineWriter::Done& done) {
  if (!done) return;
  // queued on the waiting caller's own executor: this thread runs none of them
  asio::dispatch(std::move(done));
}

}  // namespace

LineWriter::LineWriter(std::size_t queue_bytes) : limit_(queue_bytes) {
  out_.fd = out_.standard_fd = STDOUT_FILENO;
  err_.fd = err_.standard_fd = STDERR_FILENO;
  out_.thread = std::thread([this] { Run(out_); });
  err_.thread = std::thread([this] { Run(err_); });
}

LineWriter::~LineWriter() {
  for (Queue* q : {&out_, &err_}) {
    {
      std::lock_guard lk(q->mu);
      q->stop = true;
    }
    q->has_line.notify_all();
    // Run returns only once `lines` is empty, so the join waits for everything still queued,
    // parked lines included.
    q->thread.join();
  }
}

void LineWriter::Put(Queue& q, std::unique_lock<std::mutex>& lk, Entry e) {
  q.bytes += e.text.size();
  q.lines.push_back(std::move(e));
  lk.unlock();
  q.has_line.notify_one();
}

void LineWriter::Write(LineStream s, std::string_view line) {
  Queue& q = Of(s);
  std::string text = WithLineFeed(line);
  std::unique_lock lk(q.mu);
  // Parked lines go first even when this one would fit, which keeps the order.
  q.has_room.wait(lk, [&] { return q.waiting.empty() && HasRoom(q, text.size()); });
  ++q.queued;
  Put(q, lk, {std::move(text), {}});
}

bool LineWriter::TryWrite(LineStream s, std::string_view line) {
  Queue& q = Of(s);
  std::string text = WithLineFeed(line);
  std::unique_lock lk(q.mu);
  if (!q.waiting.empty() || !HasRoom(q, text.size())) return false;
  ++q.queued;
  Put(q, lk, {std::move(text), {}});
  return true;
}

void LineWriter::Enqueue(LineStream s, std::string line, Done done) {
  Queue& q = Of(s);
  line.push_back('\n');
  std::unique_lock lk(q.mu);
  // Counted even when the line gets parked, so Flush waits for it too.
  ++q.queued;
  if (q.waiting.empty() && HasRoom(q, line.size())) {
    Put(q, lk, {std::move(line), std::move(done)});
    return;
  }
  q.waiting.push_back({std::move(line), std::move(done)});
}

void LineWriter::Run(Queue& q) {
  std::unique_lock lk(q.mu);
  for (;;) {
    q.has_line.wait(lk, [&] { return q.stop || !q.lines.empty(); });
    if (q.lines.empty()) return;
    // references into a deque survive pushes at its back
    Entry& e = q.lines.front();
    const int fd = q.fd;
    // The lock is off during the write and the completion, so callers can still queue while the
    // descriptor stalls.
    lk.unlock();
    WriteAll(fd, e.text);
    Complete(e.done);
    lk.lock();
    // With a limit of 100 and 90 bytes held, finishing a 30-byte line leaves 60, and a parked
    // 40-byte line just fits. A line above the limit enters once nothing is held.
    q.bytes -= e.text.size();
    q.lines.pop_front();
    ++q.written;
    while (!q.waiting.empty() && HasRoom(q, q.waiting.front().text.size())) {
      q.bytes += q.waiting.front().text.size();
      q.lines.push_back(std::move(q.waiting.front()));
      q.waiting.pop_front();
    }
    q.has_room.notify_all();
  }
}

bool LineWriter::Flush(std::chrono::milliseconds bound) {
  const bool bounded = bound != std::chrono::milliseconds::max();
  // One deadline covers both streams; the unbounded value is kept out of the sum, which it would
  // overflow.
  const auto until = std::chrono::steady_clock::now() + (bounded ? bound : std::chrono::milliseconds(0));
  for (Queue* q : {&out_, &err_}) {
    std::unique_lock lk(q->mu);
    // With 7 queued and 5 written, two more writes end the wait; lines queued later do not prolong
    // it.
    const std::size_t target = q->queued;
    auto done = [&] { return q->written >= target; };
    if (!bounded) {
      q->has_room.wait(lk, done);
    } else if (!q->has_room.wait_until(lk, until, done)) {
      return false;
    }
  }
  return true;
}

void LineWriter::SetFd(LineStream s, int fd) {
  Queue& q = Of(s);
  std::unique_lock lk(q.mu);
  const std::size_t target = q.queued;
  q.has_room.wait(lk, [&] { return q.written >= target; });
  q.fd = fd < 0 ? q.standard_fd : fd;
}

LineWriter& Lines() {
  // never destroyed: a network thread may still print while the process exits
  static LineWriter* const writer = [] {
    auto* w = new LineWriter();
    // a stalled stream must not hold the exit up for ever
    std::atexit([] { Lines().Flush(std::chrono::seconds(2)); });
    return w;
  }();
  return *writer;
}

void StderrLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  Lines().TryWrite(LineStream::kErr, fmt::format("{:%Y/%m/%d %H:%M:%S} {}", tm, text));
}

}  // namespace tarn::net
