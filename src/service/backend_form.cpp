/*
 * Cuts the user information out of a URL in one pass: find the authority, check the raw bytes,
 * split at the colon, and only then decode, so an encoded "%3A" or "%40" never acts as a
 * separator.
 */
#include "service/backend_form.hpp"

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

std::optional<std::string> Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: "%4" fails here, while "%40" gives 4 * 16 + 0 = 64,
    // "@".
    const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(in[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> SplitUserinfo(std::string_view url, BackendTarget& out) {
  // Filled first, so each early return, errors included, leaves the whole URL and no user.
  out = {std::string(url), std::nullopt, {}};
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  // With no "/", "?" or "#", the count stays huge and substr stops at the URL's end.
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!UserinfoByte(c)) return std::string("invalid URL: invalid character in the user information");
  }
  const std::size_t colon = userinfo.find(':');
  auto user = Decode(userinfo.substr(0, colon));
  auto password = Decode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
  if (!user || !password) return std::string("invalid URL: invalid percent-encoding in the user information");
  out.url = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  out.user = std::move(*user);
  out.password = std::move(*password);
  return std::nullopt;
}

}  // namespace tarn::service
