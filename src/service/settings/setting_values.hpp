// The value readers that every section of conf.ini shares (numbers,
// durations, IP addresses and ranges, host:port, flags, paths), and the
// schema of a section: one table of keys, each with its reader, its default
// and one line for the reference.
#pragma once

#include "ini/ini_file.hpp"
#include "net/address_range.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::service {

// Where a listener opens: a port on one address, or on every address.
struct ListenAddress {
  std::optional<boost::asio::ip::address> host;  // nullopt: every local address
  std::uint16_t port = 0;
};

// How a number is spelled.
enum class NumberSyntax {
  kFile,     // the file's number syntax: sign, 0x/0o/0b, a leading 0 for octal, underscores
  kDecimal,  // plain decimal digits, at most max_digits
  kDigits,   // decimal digits only (space around them cut), at most max_digits, read in the file's syntax
};

// A whole number within [low, high].
struct NumberRule {
  std::int64_t low = 0;
  std::int64_t high = 0;
  NumberSyntax syntax = NumberSyntax::kFile;
  std::size_t max_digits = 18;
};

std::optional<std::int64_t> Number(std::string_view text, const NumberRule& rule);

// A duration is COUNT[UNIT], UNIT one of s, m, h; a key may take the unit or
// not, and spells COUNT as its number rule says.
enum class DurationUnit {
  kNone,      // whole seconds, no unit
  kOptional,  // a bare count is seconds
  kRequired,
};

struct DurationRule {
  std::int64_t low = 1;  // seconds, the unit applied
  std::int64_t high = 0;
  DurationUnit unit = DurationUnit::kOptional;
  NumberSyntax count = NumberSyntax::kDecimal;
  std::size_t max_digits = 18;
};

std::optional<std::chrono::seconds> Duration(std::string_view text, const DurationRule& rule);

// The same grammar with "ms" beside s, m and h, for the keys that take less
// than a second; the rule's bounds are then milliseconds.
std::optional<std::chrono::milliseconds> FineDuration(std::string_view text, const DurationRule& rule);

// An IP address literal; an IPv6 one may stand in brackets.
std::optional<boost::asio::ip::address> IpAddress(std::string_view text);

// "host:port", "[v6]:port" or ":port" (every address); the port 1 to 65535.
std::optional<ListenAddress> HostPort(std::string_view text);

// true/yes/on/1 or false/no/off/0, in any case.
std::optional<bool> Flag(std::string_view text);

// A file path, as given (relative to the working directory); only an empty one is refused.
std::optional<std::string> Path(std::string_view text);

// "10.0.0.0/8, ::1/128": address ranges separated by commas; an empty text is none.
std::optional<net::AddressRanges> RangeList(std::string_view text);

// One key of a section: its name, its reader (which fills the section's
// settings and says why a value does not read, or nothing), its default and
// one line for the reference.
template <typename S>
struct KeyRule {
  std::string_view name;
  std::string (*read)(const std::string& value, S& out);
  std::string_view default_value;
  std::string_view doc;
  bool secret = false;  // the value may hold a password: a line about it never shows it
};

// One section: its name and its keys.
template <typename S>
struct SectionSchema {
  std::string_view name;
  std::span<const KeyRule<S>> keys;
};

// The line for a key whose value does not read, such as
// `conf.ini [operations] drain: "-5" is not a number of seconds ...`.
std::string KeyError(std::string_view section, std::string_view key, std::string_view value, std::string_view why);
std::string UnknownKey(std::string_view section, std::string_view key);
// The same for a key whose value is not shown: `conf.ini [fleet] store: (not shown) ...`.
std::string SecretKeyError(std::string_view section, std::string_view key, std::string_view why);

// Reads every key of `section` (in name order) by the schema into `out`: the
// first key's error line, or empty when every key read.
template <typename S>
std::string ReadKeys(const ini::Section& section, const SectionSchema<S>& schema, S& out) {
  for (const std::string& name : section.KeyNames()) {
    const KeyRule<S>* rule = nullptr;
    for (const KeyRule<S>& k : schema.keys)
      if (k.name == name) rule = &k;
    if (rule == nullptr) return UnknownKey(schema.name, name);
    const std::string value = section.FindKey(name)->String();
    if (std::string why = rule->read(value, out); !why.empty())
      return rule->secret ? SecretKeyError(schema.name, name, why) : KeyError(schema.name, name, value, why);
  }
  return {};
}

// A key of the reference: section, name, default and its line.
struct KeyReference {
  std::string_view section;
  std::string_view name;
  std::string_view default_value;
  std::string_view doc;
};

}  // namespace tarn::service
