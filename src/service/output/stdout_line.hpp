// Every line the service prints on standard output goes through here, to the
// process's one line writer: whole lines, one write each, in order, written
// off the network threads.
#pragma once

#include "net/line_writer.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tarn::service {

// Queues `line` and a line feed for standard output; blocks the caller only
// while the writer's queue is full. For start-up, not for network threads.
void PrintLine(std::string_view line);

// The form for coroutines on network threads: goes on at once while the
// writer's queue has room; when standard output has stalled and the queue is
// full, waits until its line is written, holding up only this caller.
boost::asio::awaitable<void> PrintLineAsync(std::string line);

// For network threads that cannot wait at all (a relay's teardown): the line
// is handed over at once; while standard output stalls and the queue is
// full it waits in the writer's line, in order.
void QueueLine(std::string line);

// Standard error's lines are the process's one form, the time in front:
// "2026/01/02 15:04:05 text"; never blocks.
using net::StderrLine;

// Returns once every line queued so far is written (tests, and before exit).
void FlushOutput();

// In a line that shows text from outside (a viewer's name, a backend's
// message), each byte below 0x20 and the byte 0x7F as \xHH, so that text
// cannot start a line of its own; every other byte unchanged.
std::string EscapeControlBytes(std::string_view text);

// Tests point the output somewhere else (a pipe); -1 restores stdout. Lines
// already queued go to the old descriptor first.
void SetOutputFdForTest(int fd);

}  // namespace tarn::service
