// One connection to the fleet's shared store, on a strand of its own: the
// store's protocol (hiredis formats the commands and parses the replies)
// over the service's own transport, plain or TLS. Commands from any
// executor are written in the order they arrive and many may be in flight;
// replies are matched to them first in, first out. A command whose deadline
// passes fails for its asker alone, and its reply is dropped when it comes;
// a reply that does not parse, the store closing, or a reply late by a
// second past its deadline ends the connection: every command still waiting
// fails with the reason, and one stderr line says it. Each answered
// command's round trip and each failure are counted (store_counters). The
// store's client owns these; a subscriber connection delivers the messages
// of its channels to a callback.
#pragma once

#include "net/deadline.hpp"
#include "net/transport.hpp"
#include "service/fleet/store_address.hpp"
#include "service/fleet/store_counters.hpp"
#include "service/fleet/store_reply.hpp"

#include <openssl/ssl.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace tarn::service::fleet {

using StoreClock = std::chrono::steady_clock;
// Where a connection's or client's lines go: the service's stderr writer, a recorder in tests.
using StoreLineSink = std::function<void(std::string_view line)>;
// A subscriber connection's message: its channel and its payload, on the connection's strand.
using StoreMessage = std::function<void(std::string_view channel, std::string_view payload)>;

struct StoreConnectionOptions {
  SSL_CTX* tls_context = nullptr;  // rediss://: its trust and verify mode; outlives the connection
  // A reply still incomplete after this many bytes ends the connection: a store answering garbage holds no more.
  std::size_t max_reply_bytes = std::size_t{16} << 20;
  std::string name;    // in its lines: "store <name>: ..."
  StoreLineSink line;  // null: the service's stderr writer
};

class StoreConnection : public std::enable_shared_from_this<StoreConnection> {
 public:
  static std::shared_ptr<StoreConnection> Create(const boost::asio::any_io_executor& ex, StoreAddress address,
                                                 StoreConnectionOptions options);
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // Dials, shakes hands over TLS, signs in (AUTH) and selects the database,
  // all by `deadline`; empty when the connection is ready, else why not
  // (then it is closed, with no line of its own: the caller reports it).
  // Once only.
  boost::asio::awaitable<std::string> Open(StoreClock::time_point deadline);

  // Sends one command; its reply, or kFailed when none came (the connection
  // was not open or ended, or `deadline` passed).
  // The caller's cancellation is not awaited: the deadline bounds the wait.
  boost::asio::awaitable<StoreReply> Command(std::vector<std::string> args, StoreClock::time_point deadline);

  // Puts the connection into subscriber mode: SUBSCRIBE to `channels`, and
  // from then on each message goes to `on_message`. Completes with the last
  // channel's confirmation. A subscriber connection takes no other commands.
  boost::asio::awaitable<StoreReply> Subscribe(std::vector<std::string> channels, StoreMessage on_message,
                                               StoreClock::time_point deadline);

  // Completes once the connection has ended, with why; at once when it has.
  // One waiter at a time.
  boost::asio::awaitable<std::string> Closed();

  // Ends the connection from any thread without a line; waiting commands
  // fail with "closed".
  void Close();

 private:
  using ReplyHandler = boost::asio::any_completion_handler<void(StoreReply)>;
  using ClosedHandler = boost::asio::any_completion_handler<void(std::string)>;
  struct Waiting {
    ReplyHandler done;
    boost::asio::any_io_executor done_ex;  // the caller's, where its reply is posted
    StoreClock::time_point deadline;
    std::size_t replies;            // a SUBSCRIBE is answered once per channel
    StoreClock::time_point sent{};  // when it reached the connection: its round trip starts here
    bool answered = false;          // failed by its deadline: its reply, when it comes, is dropped
  };
  struct CommandBytes;

  StoreConnection(const boost::asio::any_io_executor& ex, StoreAddress address, StoreConnectionOptions options);

  boost::asio::awaitable<StoreReply> Send(std::vector<std::string> args, StoreClock::time_point deadline,
                                          std::size_t replies, StoreMessage on_message);
  boost::asio::awaitable<std::string> OpenOnStrand(StoreClock::time_point deadline);
  // On the strand, from here on.
  void Enqueue(std::string bytes, Waiting waiting, StoreMessage on_message);
  boost::asio::awaitable<void> ReadReplies();
  boost::asio::awaitable<void> WriteCommands();
  void Deliver(StoreReply reply);
  void Watch(StoreClock::time_point at);
  void OnWatch();
  // Ends the connection: waiting commands fail with `why`. A `failure` is
  // counted by its kind (as kConnect until Open() has succeeded) and, once
  // open, said in a line; Close() has none.
  void End(const std::string& why, std::optional<StoreError> failure);
  void Complete(Waiting w, StoreReply reply);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const StoreAddress address_;
  const StoreConnectionOptions options_;
  net::Deadline open_deadline_;  // guards the dial and the TLS handshake; Close() cancels them
  std::optional<net::Transport> transport_;
  redisReader* reader_;
  std::size_t unanswered_bytes_ = 0;  // read since the last whole reply
  std::array<char, std::size_t{16} * 1024> in_{};
  std::string out_;      // commands not yet handed to the writer
  std::string sending_;  // the writer's batch
  bool writing_ = false;
  std::deque<Waiting> waiting_;
  boost::asio::steady_timer watch_;  // wakes at the earliest deadline of a waiting command
  StoreClock::time_point watch_at_ = StoreClock::time_point::max();
  StoreMessage on_message_;
  bool opened_ = false;  // Open() succeeded: an end from now on is worth a line
  bool ended_ = false;
  std::string why_;
  std::optional<ClosedHandler> closed_waiter_;
  boost::asio::any_io_executor closed_waiter_ex_;
};

}  // namespace tarn::service::fleet
