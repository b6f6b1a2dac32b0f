#include "net/checked_dial.hpp"

#include "net/deadline.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace tarn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connects to one checked endpoint by the dial's deadline; errors name the target as `where` does.
asio::awaitable<DialResult> Connect(const tcp::endpoint& ep, std::chrono::steady_clock::time_point at,
                                    const std::string& where) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  Deadline deadline(ex);
  deadline.Set(at);
  auto [ec] = co_await socket.async_connect(
      ep, asio::bind_cancellation_slot(deadline.Guard(), asio::as_tuple(asio::use_awaitable)));
  deadline.Done();
  if (deadline.Expired()) co_return DialResult{std::nullopt, Error(where + ": i/o timeout")};
  if (ec) co_return DialResult{std::nullopt, IoError(where + ": connect", ec)};
  socket.set_option(tcp::no_delay(true), ec);
  // the relay's reads and writes ask the kernel first, which a blocking socket would turn into a stalled thread
  if (socket.non_blocking(true, ec); ec) co_return DialResult{std::nullopt, IoError(where + ": connect", ec)};
  co_return DialResult{std::move(socket), {}};
}

}  // namespace

asio::awaitable<CheckedDial> DialChecked(std::string_view address, std::chrono::nanoseconds timeout,
                                         const AddressCheck& check, NameLookups& lookups) {
  const std::string where = fmt::format("dial tcp {}", address);
  std::string host, port;
  // a malformed address is refused before any connection
  if (Error err = SplitHostPort(address, host, port))
    co_return CheckedDial(DialResult{std::nullopt, Error(where + ": " + err.text())});

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<tcp::endpoint> found;
  if (const auto literal = LiteralEndpoint(host, port)) {
    found.push_back(*literal);
  } else {
    // the one lookup, bounded by the dial's deadline like the plain dial's
    LookupResult looked = co_await lookups.Lookup(host, port, deadline);
    if (looked.ec == asio::error::timed_out)
      co_return CheckedDial(DialResult{std::nullopt, Error(where + ": i/o timeout")});
    if (looked.ec) co_return CheckedDial(DialResult{std::nullopt, IoError(where + ": connect", looked.ec)});
    found = std::move(looked.endpoints);
    // as a connect over no addresses fails
    if (found.empty())
      co_return CheckedDial(DialResult{std::nullopt, IoError(where + ": connect", asio::error::not_found)});
  }

  std::vector<tcp::endpoint> allowed;
  for (const auto& ep : found)
    if (check(host, ep.address(), ep.port())) allowed.push_back(ep);
  if (allowed.empty())
    co_return CheckedDial(DialResult{std::nullopt, Error(fmt::format("target {} is not allowed", address))}, true);

  // each checked address in turn, as the plain dial tries a name's addresses
  Error last_err(where + ": i/o timeout");
  for (const auto& ep : allowed) {
    if (deadline <= std::chrono::steady_clock::now()) break;
    DialResult tried = co_await Connect(ep, deadline, where);
    if (!tried.err) co_return CheckedDial(std::move(tried));
    last_err = std::move(tried.err);
  }
  // copied, not moved: the error is kept across the loop's turns
  co_return CheckedDial(DialResult{std::nullopt, last_err});
}

}  // namespace tarn::net
