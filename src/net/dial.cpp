#include "net/dial.hpp"

#include "net/deadline.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tarn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

DialResult Failed(Error err, bool denied = false) { return DialResult{std::nullopt, std::move(err), denied}; }

// Connects to one endpoint within the dial's deadline; errors name the target as `where` does.
// `aborted`: the owner cancelled the dial.
asio::awaitable<DialResult> Connect(const tcp::endpoint& ep, Deadline& deadline, const std::string& where,
                                    bool& aborted) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      ep, asio::bind_cancellation_slot(deadline.Guard(), asio::as_tuple(asio::use_awaitable)));
  deadline.Done();
  if (deadline.Expired()) co_return Failed(Error(where + ": i/o timeout"));
  aborted = ec == asio::error::operation_aborted;
  if (ec) co_return Failed(IoError(where + ": connect", ec));
  socket.set_option(tcp::no_delay(true), ec);
  // the relay's reads and writes ask the kernel first, which a blocking socket would turn into a stalled thread
  if (socket.non_blocking(true, ec); ec) co_return Failed(IoError(where + ": connect", ec));
  co_return DialResult{Transport(std::move(socket)), {}};
}

}  // namespace

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("address {}: {}", addr, why)); };
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return {};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return {};
}

std::optional<tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  return tcp::endpoint(literal, static_cast<unsigned short>(number));
}

asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout, AddressCheck check,
                                 NameLookups& lookups) {
  Deadline deadline(co_await asio::this_coro::executor);
  deadline.Set(Deadline::Clock::now() + timeout);
  co_return co_await Dial(address, deadline, std::move(check), lookups);
}

asio::awaitable<DialResult> Dial(std::string_view address, Deadline& deadline, AddressCheck check,
                                 NameLookups& lookups) {
  const std::string where = fmt::format("dial tcp {}", address);
  std::string host, port;
  // a malformed address is refused before any connection
  if (Error err = SplitHostPort(address, host, port)) co_return Failed(Error(where + ": " + err.text()));

  std::vector<tcp::endpoint> found;
  if (const auto literal = LiteralEndpoint(host, port)) {
    found.push_back(*literal);
  } else {
    // the one lookup, bounded by the dial's deadline whether the system's lookup has returned or not
    LookupResult looked = co_await lookups.Lookup(host, port, deadline.at());
    if (looked.ec == asio::error::timed_out) co_return Failed(Error(where + ": i/o timeout"));
    if (looked.ec) co_return Failed(IoError(where + ": connect", looked.ec));
    found = std::move(looked.endpoints);
    // as a connect over no addresses fails
    if (found.empty()) co_return Failed(IoError(where + ": connect", asio::error::not_found));
  }

  if (check) {
    std::erase_if(found, [&](const tcp::endpoint& ep) { return !check(host, ep.address(), ep.port()); });
    if (found.empty()) co_return Failed(Error(fmt::format("target {} is not allowed", address)), true);
  }

  // each address in turn, as the lookup ordered them, until one connects or the time is up
  Error last_err(where + ": i/o timeout");
  for (const auto& ep : found) {
    if (deadline.at() <= Deadline::Clock::now()) break;
    bool aborted = false;
    DialResult tried = co_await Connect(ep, deadline, where, aborted);
    if (!tried.err) co_return tried;
    last_err = std::move(tried.err);
    // cancelled by its owner, not timed out: no other address is tried
    if (aborted) break;
  }
  // copied, not moved: the error is kept across the loop's turns
  co_return Failed(last_err);
}

}  // namespace tarn::net
