/*
 * Prepares the pieces of an HTTP form post and words its failures. A URL is split into a bare URL
 * and decoded credentials, checked for an http or https scheme, and reduced to its Host value; the
 * form body is built separately from four strings. Nothing is shared between calls. Mind the two
 * meanings of nullopt: SplitUserinfo, CheckUrl and StatusError return it for success, Decode and
 * HostHeader for failure.
 */
#include "service/backend/backend_form.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tarn::service {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes user information may hold as written: unreserved, sub-delims,
// ":", "%" and, here, "@".
bool UserinfoByte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

// One pass, so decoded text is never decoded again: "%2541" gives "%41". A "+" stays a plus,
// unlike in a form body.
std::optional<std::string> Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input. A missing or bad first digit leaves hi at -1, which
    // forces lo to -1, so the one test below covers both; "%2F" gives 2 * 16 + 15 = 47, a slash.
    const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(in[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void AppendFormEncoded(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte of 0x80 or more shifts to an index from 8 to 15 instead of a negative
  // one.
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::optional<std::string> SplitUserinfo(std::string_view url, BackendTarget& out) {
  // Set before any return: a URL without user information passes through whole, and after an error
  // `out` still holds the unsplit URL.
  out = {std::string(url), std::nullopt, {}};
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!UserinfoByte(c)) return std::string("invalid URL: invalid character in the user information");
  }
  const std::size_t colon = userinfo.find(':');
  // Split first, decoded after, so an encoded "%3A" in the user name is not taken for the
  // separator.
  auto user = Decode(userinfo.substr(0, colon));
  auto password = Decode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
  if (!user || !password) return std::string("invalid URL: invalid percent-encoding in the user information");
  out.url = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  out.user = std::move(*user);
  out.password = std::move(*password);
  return std::nullopt;
}

std::optional<std::string> CheckUrl(std::string_view url, std::string& host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // parse_uri demands a scheme; a second parse as a reference tells a missing scheme from a
    // malformed URL.
    auto ref = boost::urls::parse_uri_reference(url);
    if (ref && !ref->has_scheme()) return std::string("unsupported protocol scheme \"\"");
    return fmt::format("invalid URL: {}", parsed.error().message());
  }
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme());
  }
  // The same parse succeeded above, so the optional holds a value.
  host = *HostHeader(url);
  return std::nullopt;
}

std::optional<std::string> HostHeader(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // curl would leave out a port that is the scheme's default ("h:80").
  if (parsed->has_port() && !parsed->port().empty()) return std::string(parsed->encoded_host_and_port());
  return std::string(parsed->encoded_host());
}

std::string FormBody(std::string_view name, std::string_view time, std::string_view token, std::string_view key) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> fields{
      {{"name", name}, {"time", time}, {"token", token}, {"key", key}}};
  std::string body;
  for (const auto& [field, value] : fields) {
    // Empty only before the first field, whose name is never empty; an empty value is still sent
    // as "token=".
    if (!body.empty()) body.push_back('&');
    AppendFormEncoded(body, field);
    body.push_back('=');
    AppendFormEncoded(body, value);
  }
  return body;
}

std::optional<std::string> StatusError(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 300 && status <= 399) return "Response Code 30X";
  if (status >= 400 && status <= 499) return "Response Code 40X";
  if (status >= 500 && status <= 599) return "Response Code 50X";
  // Reached by codes outside 200 to 599, such as 101, which are shown exactly.
  return fmt::format("Response Code {}", status);
}

std::string PostError(std::string_view shown_url, std::string_view cause) {
  return fmt::format("Post \"{}\": {}", shown_url, cause);
}

}  // namespace tarn::service
