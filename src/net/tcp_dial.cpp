/*
 * Opens a TCP connection from a textual address and words each failure after "dial tcp" and that
 * address. Dial splits the address, then either connects straight to a literal endpoint or looks
 * the name up and connects to what was found. One deadline, set before either branch, covers both
 * steps, so a slow lookup leaves less time to connect.
 */
#include "net/tcp_dial.hpp"

#include "net/deadline.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

namespace tarn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("address {}: {}", addr, why)); };
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    // For "[::1]:80", close is 4: the host is the 3 characters from 1, without brackets, and the
    // port starts at 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return {};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  // An IPv6 address without brackets is ambiguous: "::1:80" splits at its last colon, but "::1"
  // before it still holds colons, so it is refused.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return {};
}

std::optional<tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  // These checks keep std::stoul from throwing: at most five digits reach it, so 99999 parses and
  // the range test below refuses it. A service name such as "http" yields nothing here, which
  // sends even a literal host through the lookup in Dial.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  return tcp::endpoint(literal, static_cast<unsigned short>(number));
}

asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
  co_return co_await Dial(address, timeout, NameLookups::Default());
}

asio::awaitable<DialResult> Dial(std::string_view address, std::chrono::nanoseconds timeout, NameLookups& lookups) {
  const std::string where = fmt::format("dial tcp {}", address);
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port))
    co_return DialResult{std::nullopt, Error(where + ": " + err.text())};

  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  Deadline deadline(ex);
  deadline.Set(std::chrono::steady_clock::now() + timeout);
  bool timed_out = false;

  boost::system::error_code ec;
  // an address literal needs no resolver
  if (const auto literal = LiteralEndpoint(host, port)) {
    auto [cec] = co_await socket.async_connect(*literal, asio::bind_cancellation_slot(deadline.Guard(), use_tuple));
    deadline.Done();
    timed_out = deadline.Expired();
    ec = cec;
  } else {
    // The lookup ends by the dial's deadline, whether the system's lookup
    // has returned or not.
    LookupResult found = co_await lookups.Lookup(host, port, deadline.at());
    // The lookup reports its own expiry as an error code, while the connects are cancelled through
    // the guard and ask the deadline afterwards.
    timed_out = found.ec == asio::error::timed_out;
    ec = found.ec;
    if (!ec) {
      auto [cec, ep] = co_await asio::async_connect(socket, found.endpoints,
                                                    asio::bind_cancellation_slot(deadline.Guard(), use_tuple));
      deadline.Done();
      timed_out = deadline.Expired();
      ec = cec;
    }
  }
  // Tested before ec, because a connect cut off by the deadline ends with a cancellation error
  // that would hide the timeout.
  if (timed_out) co_return DialResult{std::nullopt, Error(where + ": i/o timeout")};
  if (ec) co_return DialResult{std::nullopt, IoError(where + ": connect", ec)};
  socket.set_option(tcp::no_delay(true), ec);
  // the relay's reads and writes ask the kernel first, which a blocking socket would turn into a stalled thread
  if (socket.non_blocking(true, ec); ec) co_return DialResult{std::nullopt, IoError(where + ": connect", ec)};
  co_return DialResult{std::move(socket), {}};
}

}  // namespace tarn::net
