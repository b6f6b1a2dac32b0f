/*
 * Sends text to the standard output stream of the process's one line writer; the printing
 * functions differ in how the caller waits for it.
 */
#include "service/output/stdout_line.hpp"

#include "net/line_writer.hpp"

#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::service {

void PrintLine(std::string_view line) { net::Lines().Write(net::LineStream::kOut, line); }

boost::asio::awaitable<void> PrintLineAsync(std::string line) {
  // an admission waits for no other thread unless the queue is full
  if (net::Lines().TryWrite(net::LineStream::kOut, line)) co_return;
  co_await net::Lines().AsyncWrite(net::LineStream::kOut, std::move(line), boost::asio::use_awaitable);
}

void QueueLine(std::string line) {
  // Detached: no one is told when the line has been written.
  net::Lines().AsyncWrite(net::LineStream::kOut, std::move(line), boost::asio::detached);
}

void FlushOutput() { net::Lines().Flush(); }

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 could be negative and
    // count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      // A line feed becomes the four characters \x0a.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void SetOutputFdForTest(int fd) { net::Lines().SetFd(net::LineStream::kOut, fd); }

}  // namespace tarn::service
