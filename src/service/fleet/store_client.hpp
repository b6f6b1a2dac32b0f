// The instance's client of the fleet's shared store: one connection for
// commands and, when there are channels to hear, one subscriber connection.
// Each is kept open by a task of its own that reconnects after an end,
// waiting longer each time it fails (with jitter, within bounds). Whoever
// asks the store (admissions, the operators' API) gets its reply or a
// failure by its deadline and never waits for a reconnect; whoever keeps
// state in the store hears when the client goes up and down, to publish it
// again on return.
#pragma once

#include "service/fleet/store_address.hpp"
#include "service/fleet/store_connection.hpp"
#include "service/fleet/store_reply.hpp"

#include <openssl/ssl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn::service::fleet {

struct StoreClientOptions {
  StoreAddress address;
  SSL_CTX* tls_context = nullptr;  // rediss://: its trust and verify mode; outlives the client
  // One connection's dial, TLS handshake, AUTH, SELECT and SUBSCRIBE.
  std::chrono::milliseconds connect_timeout{1000};
  // The wait before a reconnect: from the first, doubling after each failure up to the last.
  std::chrono::milliseconds backoff_first{50};
  std::chrono::milliseconds backoff_last{2000};
  std::size_t max_reply_bytes = std::size_t{16} << 20;
  // The subscriber connection's channels; none: no subscriber connection.
  std::vector<std::string> channels;
  // Each message of those channels, on the subscriber connection's strand.
  StoreMessage on_message;
  // Up() changed, on the client's strand; not called once Stop() has run.
  std::function<void(bool up)> on_state;
  StoreLineSink line;  // null: the service's stderr writer
};

class StoreClient {
 public:
  // Starts connecting at once.
  StoreClient(const boost::asio::any_io_executor& ex, StoreClientOptions options);
  // Stop()s; the tasks still running end on their own.
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // The command connection is open and, when there are channels, the
  // subscriber connection has subscribed to them all.
  bool Up() const;

  // Sends one command from any executor: its reply, or kFailed by
  // `deadline`, and at once while the command connection is down.
  boost::asio::awaitable<StoreReply> Command(std::vector<std::string> args, StoreClock::time_point deadline);

  // Closes both connections and ends the reconnecting; no callback after it
  // has run on the client's strand. Any thread; more than once is harmless.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarn::service::fleet
