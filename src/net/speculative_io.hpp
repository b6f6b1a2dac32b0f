// Reads and writes that ask the kernel (or the TLS session) first and wait
// only when it has nothing to give or no room to take, so that most
// operations of a busy connection finish at once, with no trip through the
// scheduler. Sockets are set non-blocking where they are made.
#pragma once

#include "net/buffer_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarn::net {

// A task whose reads and writes all complete at once never suspends; every
// this many cycles it lets the other connections of its thread have a turn.
inline constexpr unsigned kCyclesPerTurn = 32;

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Reads what the kernel holds now; would_block when it holds nothing.
inline std::size_t ReadNow(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                           boost::system::error_code& ec) {
  const std::size_t n = s.read_some(buf, ec);
  if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
  return n;
}

// Writes what the kernel takes now; 0 without an error when it takes nothing.
template <class Buffers>
std::size_t WriteNow(boost::asio::ip::tcp::socket& s, const Buffers& bufs, boost::system::error_code& ec) {
  const std::size_t n = s.write_some(bufs, ec);
  if (WouldBlock(ec)) {
    ec = {};
    return 0;
  }
  return n;
}

// Writes every byte of `bufs` to a connection (a Transport). In two steps,
// so that a write the connection takes at once costs no coroutine: true when
// the write is over (ec says how); false when `bufs` holds what is left and
// the caller must co_await WriteRest(conn, bufs) for it.
template <class Conn>
bool TryWriteAll(Conn& conn, std::vector<boost::asio::const_buffer>& bufs, boost::system::error_code& ec) {
  std::size_t n = conn.WriteNow(bufs, ec);
  if (ec) return true;
  std::size_t first = 0;
  while (first < bufs.size() && n >= bufs[first].size()) n -= bufs[first++].size();
  if (first == bufs.size()) return true;
  bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(first));
  bufs.front() += n;
  return false;
}

// The operation itself, not a coroutine around it: a waiting task holds no
// frame beyond its own. Yields (error_code, bytes written).
template <class Conn>
auto WriteRest(Conn& conn, const std::vector<boost::asio::const_buffer>& bufs) {
  return boost::asio::async_write(conn, bufs, boost::asio::as_tuple(boost::asio::use_awaitable));
}

// One direction's reads from a connection (a Transport, which knows when it
// must wait before asking again) into a block lent from the pool only while
// reading, kRoom bytes in from its start (space for a frame header in front),
// so an idle connection holds no buffer.
template <std::size_t kRoom, std::size_t kSize>
class SpeculativeReader {
  static_assert(kRoom + kSize <= BufferPool::kBlockSize);

 public:
  SpeculativeReader() = default;
  ~SpeculativeReader() { BufferPool::Give(std::move(block_)); }
  SpeculativeReader(const SpeculativeReader&) = delete;
  SpeculativeReader& operator=(const SpeculativeReader&) = delete;

  // True when a read is over: n bytes at data() + room, or ec. False when
  // the connection has nothing now: the block is back in the pool and the
  // caller co_awaits Wait(conn) before trying again.
  template <class Conn>
  bool TryRead(Conn& conn, std::size_t& n, boost::system::error_code& ec) {
    if (!block_) block_ = BufferPool::Take();
    n = conn.ReadNow(boost::asio::buffer(block_.get() + kRoom, kSize), ec);
    if (ec != boost::asio::error::would_block) return true;
    BufferPool::Give(std::move(block_));
    return false;
  }

  // Waits until the connection can be read. The operation itself, not a
  // coroutine around it, so an idle connection's task holds no frame beyond
  // its own; yields a one-element tuple (error_code).
  template <class Conn>
  static auto Wait(Conn& conn) {
    return conn.WaitReadable(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  std::uint8_t* data() { return block_.get(); }
  static constexpr std::size_t capacity() { return kRoom + kSize; }

 private:
  BufferPool::Block block_;
};

// Counts a task's cycles; true every kCyclesPerTurn-th, when the task should
// post itself behind the other connections of its thread.
class TurnCounter {
 public:
  bool Due() { return ++cycles_ % kCyclesPerTurn == 0; }

 private:
  unsigned cycles_ = 0;
};

}  // namespace tarn::net
