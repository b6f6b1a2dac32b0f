// The [sessions] targets allowlist: which VNC servers a viewer may be relayed
// to, as rules `ADDRESS/PREFIX:PORTS` or `HOSTNAME:PORTS`. The relay asks it
// of every address a target resolved to, before it dials that address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::service {

class TargetRules {
 public:
  // Reads a comma-separated list of rules; nullopt and `why` (the reason
  // after the quoted value in the settings' error line) when one does not read.
  static std::optional<TargetRules> Parse(std::string_view text, std::string& why);

  // Whether a rule allows connecting to `address`:`port`, which the backend
  // named as `host` (a name, or an address as it wrote it).
  bool Allows(std::string_view host, const boost::asio::ip::address& address, std::uint16_t port) const;

 private:
  struct Rule {
    bool is_name = false;
    std::string name;                    // lower case; host-name rules
    std::array<std::uint8_t, 16> net{};  // address rules: the network's bytes (4 used for IPv4)
    bool v6 = false;
    unsigned prefix = 0;
    std::uint16_t port_low = 1;
    std::uint16_t port_high = 65535;
  };
  std::vector<Rule> rules_;
};

}  // namespace tarn::service
