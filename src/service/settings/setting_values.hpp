// Readers of the values that conf.ini's optional sections share (whole
// numbers, IP addresses, host:port, flags), and the one line that says which
// key of which section did not read.
#pragma once

#include "ini/ini_file.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

// Where a listener opens: a port on one address, or on every address.
struct ListenAddress {
  std::optional<boost::asio::ip::address> host;  // nullopt: every local address
  std::uint16_t port = 0;
};

// A whole number in the file's number syntax within [low, high].
std::optional<std::int64_t> WholeNumber(const std::string& text, std::int64_t low, std::int64_t high);

// An IP address literal; an IPv6 one may stand in brackets.
std::optional<boost::asio::ip::address> IpAddress(std::string_view text);

// "host:port", "[v6]:port" or ":port" (every address); the port 1 to 65535.
std::optional<ListenAddress> HostPort(std::string_view text);

// true/yes/on/1 or false/no/off/0, in any case.
std::optional<bool> Flag(std::string text);

// Walks the keys of one optional section in file order. `read` is given each
// key's name and value and returns why the value does not read (empty: it
// does), or kUnknownKey. The answer is the first key's error line, such as
// `conf.ini [operations] drain: "-5" is not a number of seconds ...`, or
// empty when every key read.
inline constexpr std::string_view kUnknownKey = "\x01unknown";
std::string ReadSection(const ini::Section& section, std::string_view section_name,
                        const std::function<std::string(const std::string& key, const std::string& value)>& read);

}  // namespace tarn::service
