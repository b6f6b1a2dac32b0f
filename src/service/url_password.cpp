#include "service/url_password.hpp"

#include <algorithm>

namespace tarn::service {

std::string RedactUrlPassword(std::string_view url) {
  std::size_t start = 0;
  if (auto s = url.find("://"); s != std::string_view::npos) start = s + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace tarn::service
