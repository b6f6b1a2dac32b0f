#include "service/fleet/store_address.hpp"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <limits>

namespace tarn::service::fleet {
namespace urls = boost::urls;

namespace {

// A decimal in `text` no larger than `max`; nothing for a sign, a space or an empty text.
std::optional<long long> Decimal(std::string_view text, long long max) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  long long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<StoreAddress> ReadStoreAddress(std::string_view text, std::string& error) {
  auto fail = [&](std::string why) -> std::optional<StoreAddress> {
    error = std::move(why);
    return std::nullopt;
  };
  // parse_uri reports malformed text as a value, never by throwing
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return fail("not a URL");
  const urls::url_view& u = *parsed;
  StoreAddress a;
  if (u.scheme() == "rediss") {
    a.tls = true;
  } else if (u.scheme() != "redis") {
    return fail(fmt::format("the scheme \"{}\" is not redis or rediss", std::string_view(u.scheme())));
  }
  if (u.has_query() || u.has_fragment()) return fail("a query or fragment is not allowed");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("no host");
  if (!u.has_port() || u.port().empty()) return fail("no port");
  const auto port = Decimal(u.port(), 65535);
  if (!port || *port == 0) return fail(fmt::format("the port \"{}\" is out of range", std::string_view(u.port())));
  a.port = static_cast<std::uint16_t>(*port);
  a.host = u.host_address();
  if (u.has_userinfo()) {
    a.user = u.user();
    a.password = u.password();
    // AUTH of a named user takes a password; without one the store would quietly sign in as the default user
    if (!a.user.empty() && a.password.empty()) return fail("a user without a password");
  }
  std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    const auto db = Decimal(path, std::numeric_limits<int>::max());
    if (!db) return fail(fmt::format("the database \"{}\" is not a number", path));
    a.db = static_cast<int>(*db);
  }
  return a;
}

std::string MaskedStoreAddress(const StoreAddress& a) {
  std::string out = a.tls ? "rediss://" : "redis://";
  if (!a.user.empty() || !a.password.empty()) {
    out += urls::encode(a.user, urls::unreserved_chars);
    if (!a.password.empty()) out += ":***";
    out += '@';
  }
  // an IPv6 literal is the only host that holds a ":"
  if (a.host.find(':') != std::string::npos) {
    out += '[' + a.host + ']';
  } else {
    out += urls::encode(a.host, urls::unreserved_chars);
  }
  out += fmt::format(":{}", a.port);
  if (a.db) out += fmt::format("/{}", *a.db);
  return out;
}

}  // namespace tarn::service::fleet
