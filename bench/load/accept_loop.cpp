/*
 * Opens a listening TCP socket and gives each accepted connection to a detached coroutine, so
 * accepting goes on while earlier connections are still being served.
 */
#include "accept_loop.hpp"

#include "coroutine_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::bench {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::acceptor ListenLoopback(const asio::any_io_executor& ex, std::uint16_t port, const char* host) {
  tcp::acceptor acc(ex);
  const tcp::endpoint ep(asio::ip::make_address_v4(host), port);
  acc.open(ep.protocol());
  // Has to come before bind, or connections left in TIME_WAIT on the port could make a new run's
  // bind fail.
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  return acc;
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acc, std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acc.is_open()) co_return;
      // Without the pause, an accept that keeps failing at once would spin the thread.
      co_await Sleep(std::chrono::milliseconds(5));
      continue;
    }
    asio::co_spawn(acc.get_executor(), serve(std::move(sock)), asio::detached);
  }
}

}  // namespace tarn::bench
