// What the tools do to their own sockets so that runs of thousands of
// connections end cleanly: a close that leaves no TIME_WAIT, and a time
// limit on whatever a socket is doing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tarn::bench {

// Closing with a reset leaves no TIME_WAIT behind, so thousands of opens and
// closes in one run do not crowd the ephemeral ports of the next.
void ResetOnClose(boost::asio::ip::tcp::socket& s);

// Closes the socket if the operations on it have not finished by `limit`:
// the pending operation fails and the attempt counts as failed.
class Bound {
 public:
  Bound(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit);
  ~Bound();
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

 private:
  struct State {
    State(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit)
        : socket(&s), timer(s.get_executor(), limit) {}
    boost::asio::ip::tcp::socket* socket;
    boost::asio::steady_timer timer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarn::bench
