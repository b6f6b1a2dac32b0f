// Dialling a target whose addresses must pass a check first: the name is
// looked up once within the dial's time limit, each address it gives is
// checked, and only a checked address is connected to (its endpoint as the
// lookup gave it, so nothing is looked up twice and a name cannot change its
// answer between). With a check that passes everything, it is a plain dial.
#pragma once

#include "net/name_lookup.hpp"
#include "net/tcp_dial.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarn::net {

// The host as the address wrote it, one address it resolved to, the port.
using AddressCheck =
    std::function<bool(std::string_view host, const boost::asio::ip::address& address, std::uint16_t port)>;

struct CheckedDial {
  CheckedDial() = default;
  CheckedDial(DialResult d, bool no_address_allowed = false) : dial(std::move(d)), denied(no_address_allowed) {}
  DialResult dial;
  bool denied = false;  // no address passed the check: nothing was dialled
};

boost::asio::awaitable<CheckedDial> DialChecked(std::string_view address, std::chrono::nanoseconds timeout,
                                                const AddressCheck& check, NameLookups& lookups);

}  // namespace tarn::net
