// The [sessions] origins allowlist: which pages may open a viewer, matched
// against the upgrade's Origin as a browser serializes it (scheme, host and
// port; a default port may be written or left out; `*.` covers one or more labels).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::service {

class OriginRules {
 public:
  // Reads a comma-separated list such as `https://console.example.com,
  // https://*.example.com:8443`; nullopt and `why` when an entry does not read.
  static std::optional<OriginRules> Parse(std::string_view text, std::string& why);

  // Whether an Origin header's value matches an entry; an absent or
  // "null" origin matches none.
  bool Allows(std::string_view origin) const;

 private:
  struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an entry's may start with "*."
    std::uint16_t port = 0;
  };
  static std::optional<Origin> Read(std::string_view text, bool wildcard);
  std::vector<Origin> entries_;
};

}  // namespace tarn::service
