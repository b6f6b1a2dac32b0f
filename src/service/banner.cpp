#include "service/banner.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tarn::service {

std::string MaskServerPassword(std::string_view server) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed || !parsed->has_password()) return std::string(server);
  boost::urls::url u(*parsed);
  u.set_encoded_password("***");
  return std::string(u.buffer());
}

std::array<std::string, 6> Banner(std::string_view server, std::string_view key, std::int64_t port) {
  const std::string rule(28, '-');
  return {rule,
          "   * Tarnbox WS VNC Start *",
          "* Server : " + MaskServerPassword(server),
          "*  KEY   : " + std::string(key.size(), '*'),
          fmt::format("*  Port  : {}", port),
          rule};
}

}  // namespace tarn::service
