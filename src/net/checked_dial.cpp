#include "net/checked_dial.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tarn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string Literal(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

asio::awaitable<CheckedDial> DialChecked(std::string_view address, std::chrono::nanoseconds timeout,
                                         const AddressCheck& check, NameLookups& lookups) {
  const std::string where = fmt::format("dial tcp {}", address);
  std::string host, port;
  // a malformed address is refused by the dial itself, before any connection
  if (SplitHostPort(address, host, port)) co_return CheckedDial(co_await Dial(address, timeout, lookups));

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
  }

  std::vector<tcp::endpoint> allowed;
  for (const auto& ep : found)
    if (check(host, ep.address(), ep.port())) allowed.push_back(ep);
  if (allowed.empty())
    co_return CheckedDial(DialResult{std::nullopt, Error(fmt::format("target {} is not allowed", address))}, true);

  // each checked address in turn, as the plain dial tries a name's addresses
  Error last_err(where + ": i/o timeout");
  for (const auto& ep : allowed) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) break;
    const std::string lit = Literal(ep);
    DialResult tried = co_await Dial(lit, left, lookups);
    if (!tried.err) co_return CheckedDial(std::move(tried));
    // the error names the target as the backend wrote it, as the plain dial's does
    std::string text = tried.err.text();
    const std::string lit_where = fmt::format("dial tcp {}", lit);
    if (text.starts_with(lit_where)) text.replace(0, lit_where.size(), where);
    last_err = Error(std::move(text));
  }
  // copied, not moved: the error is kept across the loop's turns
  co_return CheckedDial(DialResult{std::nullopt, last_err});
}

}  // namespace tarn::net
