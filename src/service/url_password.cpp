#include "service/url_password.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tarn::service {
namespace {

// Masks by the text alone: everything between "://" and the last "@", when a
// ":" before that "@" says a password may be there. A password may hold "/",
// "?" or "#", so where the authority ends cannot be known from the text.
std::string MaskByText(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  if (url.substr(start, at - start).find(':') == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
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
