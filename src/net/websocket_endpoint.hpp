// The server end of a WebSocket (RFC 6455): the opening handshake on an HTTP
// exchange, then receiving a viewer's frames and sending ours. A connection
// lives on one strand: every member is called from that strand only.
#pragma once

#include "net/deadline.hpp"
#include "net/http_router.hpp"
#include "net/net_error.hpp"
#include "net/transport.hpp"
#include "net/websocket_frame.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarn::net {

class WebSocketConn;

// The handshake settings.
struct WebSocketUpgrader {
  std::size_t buffer_size = 2048;  // reads take up to buffer_size + 16 bytes
  std::size_t max_message = 65535;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
  std::vector<std::string> subprotocols;                 // offered by the server, in preference order
  std::function<bool(const HttpRequest&)> check_origin;  // empty: same-origin rule

  struct Result {
    std::shared_ptr<WebSocketConn> conn;  // null on failure
    Error err;                            // the handshake's error text
  };

  // Performs the server side of the opening handshake. A refusal before the
  // hand-over is left in ex.response (status and body); after it the
  // connection is closed without a response.
  boost::asio::awaitable<Result> Upgrade(HttpExchange& ex, const boost::beast::http::fields& extra) const;
};

// The origin rule used when none is given: no Origin header, or an Origin
// whose host[:port] equals the Host header (ASCII case ignored).
bool SameOrigin(const HttpRequest& req);

class WebSocketConn : public std::enable_shared_from_this<WebSocketConn> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Message {
    ws::Opcode type;  // Text or Binary
    std::span<const std::uint8_t> payload;
  };

  // `conn` is non-blocking already (made so where it was accepted): reads
  // and writes ask it first and wait only when it has nothing.
  WebSocketConn(Transport conn, std::size_t read_size, std::size_t max_message, std::chrono::nanoseconds timeout);
  ~WebSocketConn();

  // Reads once (waiting for data) and takes every complete frame: pings are
  // answered inside the receive, which waits until the pongs are written, so
  // a viewer that does not read stops being read; pongs move the deadlines;
  // data messages are appended to `out` (cleared first; payloads valid until
  // the next Receive).
  boost::asio::awaitable<Error> Receive(std::vector<Message>& out);

  // Room a sender keeps free in front of a payload for the frame header.
  static constexpr std::size_t kHeaderRoom = ws::kMaxServerHeader;

  // Sends one binary message whose payload sits at frame[kHeaderRoom..]; the
  // header is written into that room so the frame leaves in one write.
  // In two steps, so that a frame the kernel takes at once costs no
  // coroutine: true when the send is over (err says how); false when the
  // caller must co_await FinishSend(), which returns once the whole frame is
  // on the wire (the rest was copied into the queue, `frame` is free). One
  // coroutine at a time may send data.
  bool TrySendBinary(std::span<std::uint8_t> frame, std::size_t payload_len, Error& err);
  boost::asio::awaitable<Error> FinishSend();

  // Queues a ping and returns at once; while one ping still waits in the
  // queue another adds nothing. A ping that cannot be written within the time
  // limit fails the connection (the next send or receive says so).
  void SendPing(std::span<const std::uint8_t> payload);

  // Sends a close frame (code 0: none) behind the frames already queued, then
  // ends the TCP connection once they are written (or the write deadline
  // passed): the write side is shut, what the viewer still sends is read and
  // dropped for up to kLingerTime or kLingerBytes (so the kernel does not
  // answer it with a reset that overtakes the close frame), and the socket is
  // closed. Does not wait. Later sends and receives fail.
  void CloseWith(std::uint16_t code, std::string_view reason);

  // How long, and how much, a closing connection reads from the viewer after its close frame.
  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::size_t kLingerBytes = std::size_t{256} * 1024;

  void SetReadDeadline(Clock::time_point t) { read_deadline_.Set(t); }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  const boost::asio::ip::tcp::endpoint& RemoteEndpoint() const { return remote_; }
  boost::asio::any_io_executor get_executor() { return conn_.get_executor(); }

 private:
  friend struct WebSocketUpgrader;
  boost::asio::awaitable<Error> WriteHandshake(std::string_view response);
  Error ClosedError() const;
  void ReleaseReadBuffer();
  // the one send path: every frame kind is appended whole to the queue, and
  // the one writer takes the queue to the wire in order
  void Enqueue(ws::Opcode op, std::span<const std::uint8_t> payload);
  void StartWrite();
  void OnWritten(const boost::system::error_code& ec);
  boost::asio::awaitable<Error> WaitWritten(std::uint64_t mark);
  void WakeWaiters();
  void FailWrites(Error err);
  void CloseAfterFlush();
  void End() {
    if (state_ == State::kOpen) state_ = State::kEnded;
  }
  // a ping still waits in pending_ (not yet handed to the writer)
  bool PingWaiting() const { return ping_end_ > queued_ - pending_.size(); }
  // after the close frame: shut the write side and drop the viewer's remaining bytes, then close
  void Linger();
  void DrainRest(std::size_t budget);
  void CloseSocket();

  Transport conn_;
  boost::asio::ip::tcp::endpoint remote_;
  std::size_t read_size_;
  std::chrono::nanoseconds timeout_;
  Deadline read_deadline_;
  Deadline write_deadline_;

  // bytes read from the viewer; [0, rstart_) were taken as frames last time
  std::unique_ptr<std::uint8_t[]> rdata_;
  std::size_t rcap_ = 0;
  std::size_t rlen_ = 0;
  std::size_t rstart_ = 0;
  std::size_t max_buffered_;
  ws::FrameReader reader_;
  std::vector<ws::Event> events_;

  // The outgoing queue is bounded by its senders: a data sender and a receive
  // that answered pings wait until their frames are out, at most one ping
  // waits, and a close comes once.
  std::vector<std::uint8_t> pending_;   // whole frames waiting for the wire
  std::vector<std::uint8_t> inflight_;  // frames on the wire now
  std::uint64_t queued_ = 0;            // bytes ever queued
  std::uint64_t written_ = 0;           // of those, bytes the writer has put on the wire
  std::uint64_t send_mark_ = 0;         // where the data sender's frame ends in the queue
  std::uint64_t ping_end_ = 0;          // where the last ping ends in the queue
  // Open: sends and receives go on. Ended: a read or write failed, no more
  // sends or receives; the socket stays until a close is asked for. Closing:
  // the socket closes once the writer is idle. Lingering: the close frame is
  // out, the write side shut, the viewer's last bytes being dropped. Closed:
  // the socket is closed.
  enum class State { kOpen, kEnded, kClosing, kLingering, kClosed };
  State state_ = State::kOpen;
  bool writing_ = false;               // the one writer: a write of inflight_ is under way
  bool close_queued_ = false;          // a close frame is in the queue: linger once it is out
  Error write_err_;                    // why writing stopped
  boost::asio::steady_timer flushed_;  // wakes senders waiting for the writer
  int waiters_ = 0;
};

}  // namespace tarn::net
