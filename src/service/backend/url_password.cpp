#include "service/backend/url_password.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tarn::service {
namespace {

// Masks by the text alone: from the first ":" after "://" to the last "@",
// when there is such a ":" before that "@". A password may hold "/", "?", "#"
// or "@", so where it ends is known only from the last "@"; a user name holds
// no ":", so the first one ends it.
std::string MaskByText(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(at);
  return out;
}

// Where the "@" that ends the parsed user information stands in the text.
std::size_t UserinfoEnd(std::string_view url, const boost::urls::url_view& u) {
  const std::size_t authority = url.find("//");
  if (authority == std::string_view::npos) return std::string_view::npos;
  return authority + 2 + u.encoded_userinfo().size();
}

}  // namespace

std::string RedactUrlPassword(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  // the parse is taken only when its user information ends at the last "@":
  // another "@" after it ("http://u:p@ss@h") may still belong to the password
  const bool whole = parsed && parsed->has_userinfo() && url.rfind('@') == UserinfoEnd(url, *parsed);
  if (whole && parsed->has_password()) {
    boost::urls::url u(*parsed);
    u.set_encoded_password("***");
    return std::string(u.buffer());
  }
  if (whole) return std::string(url);
  // unparsed, or parsed with a password taken for a port, a path, a query or
  // a fragment ("http://u:12#x@h")
  return MaskByText(url);
}

}  // namespace tarn::service
