// The line writer on real pipes: whole lines in order from many writers at
// once, and a stalled stream that holds up only those who wait to print.
#include "net/line_writer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using net::LineStream;
using net::LineWriter;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // Everything readable within `bound` of the last byte.
  std::string Drain(std::chrono::milliseconds bound = 300ms) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return out;
      const ssize_t n = ::read(fd[0], buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd[2] = {-1, -1};
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Four threads, each through another form of the writer, lines long enough
// that a pipe would split writes that were not whole: every line arrives
// whole, and each writer's lines in the order it wrote them.
TEST(LineWriter, LinesFromConcurrentWritersArriveWholeAndInOrder) {
  Pipe out;
  LineWriter w(16 * 1024);
  w.SetFd(LineStream::kOut, out.fd[1]);
  constexpr int kLines = 300;
  const std::string pad(3000, '.');
  std::string got;
  std::thread reader([&] { got = out.Drain(500ms); });

  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kLines; ++i)
          co_await w.AsyncWrite(LineStream::kOut, "a " + std::to_string(i) + " " + pad, boost::asio::use_awaitable);
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  std::vector<std::thread> writers;
  writers.emplace_back([&] { ioc.run(); });
  for (const char* who : {"b", "c", "d"}) {
    writers.emplace_back([&, who] {
      for (int i = 0; i < kLines; ++i)
        w.Write(LineStream::kOut, std::string(who) + " " + std::to_string(i) + " " + pad);
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(w.Flush(5000ms));
  reader.join();

  std::map<std::string, int> next;
  const auto lines = SplitLines(got);
  ASSERT_EQ(lines.size(), 4u * kLines);
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string who, n, rest;
    in >> who >> n >> rest;
    ASSERT_EQ(rest, pad) << l.substr(0, 40);
    EXPECT_EQ(std::stoi(n), next[who]++) << who;
  }
}

// Standard output stalls (a full pipe nobody reads): a coroutine that prints
// waits, the thread it runs on goes on with other work, the non-blocking form
// drops, standard error still writes; once the pipe drains, the waiting line
// goes out after those queued before it.
TEST(LineWriter, StalledStreamHoldsUpOnlyThoseWaitingToPrint) {
  Pipe out, err;
  ::fcntl(out.fd[1], F_SETFL, O_NONBLOCK);
  std::size_t stuffed = 0;
  for (const std::string block(4096, 'x'); ::write(out.fd[1], block.data(), block.size()) > 0;) stuffed += 4096;
  LineWriter w(70);
  w.SetFd(LineStream::kOut, out.fd[1]);
  w.SetFd(LineStream::kErr, err.fd[1]);
  w.Write(LineStream::kOut, "first, stuck in the writer");
  w.Write(LineStream::kOut, std::string(40, 'q'));  // fills the queue

  boost::asio::io_context ioc;
  std::atomic<bool> printed{false};
  std::atomic<int> ticks{0};
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await w.AsyncWrite(LineStream::kOut, "admission", boost::asio::use_awaitable);
        printed = true;
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 10; ++i) {
          t.expires_after(10ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          ++ticks;
        }
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  std::thread net([&] { ioc.run_for(5s); });

  const auto until = std::chrono::steady_clock::now() + 3s;
  while (ticks < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks, 10);
  EXPECT_FALSE(printed);
  EXPECT_FALSE(w.TryWrite(LineStream::kOut, "dropped"));
  w.Write(LineStream::kErr, "stderr goes on");
  EXPECT_EQ(err.Drain(), "stderr goes on\n");

  std::string got = out.Drain();
  ASSERT_GE(got.size(), stuffed);
  got.erase(0, stuffed);
  net.join();
  EXPECT_TRUE(printed);
  EXPECT_EQ(got, "first, stuck in the writer\n" + std::string(40, 'q') + "\nadmission\n");
}

}  // namespace
}  // namespace tarn::test
