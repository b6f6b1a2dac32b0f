/*
 * Holds the value readers shared by the sections of conf.ini and the wording of their error lines.
 * Number is the base: durations and ports go through it, so syntax and range are checked in one
 * place. Scaled adds the units on top, and Duration and FineDuration differ only in the unit table
 * and in what a bare count means. The readers answer nullopt for text they refuse and leave the
 * message to the caller, which gets its final form from KeyError or SecretKeyError.
 */
#include "service/settings/setting_values.hpp"

#include "ini/number_syntax.hpp"
#include "ini/plain_decimal.hpp"
#include "net/comma_list.hpp"
#include "net/trim_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

namespace tarn::service {

namespace ip = boost::asio::ip;

// kDecimal and kDigits differ in a leading zero: the second only checks the characters and then
// reads in the file's syntax, where "010" is octal and gives 8
std::optional<std::int64_t> Number(std::string_view text, const NumberRule& rule) {
  std::optional<std::int64_t> n;
  if (rule.syntax == NumberSyntax::kDecimal) {
    n = ini::ParseDecimal(text, rule.max_digits);
  } else {
    if (rule.syntax == NumberSyntax::kDigits) {
      text = net::TrimSpace(text);
      if (text.empty() || text.size() > rule.max_digits ||
          !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    }
    const ini::ParsedInt64 parsed = ini::ParseInt64(text);
    if (parsed.error == ini::NumberError::kNone) n = parsed.value;
  }
  // both bounds are inclusive, and a text that did not parse ends here as well
  if (!n || *n < rule.low || *n > rule.high) return std::nullopt;
  return n;
}

namespace {

struct DurationUnitName {
  std::string_view suffix;
  std::int64_t scale;  // in the smallest unit of its table
};
constexpr DurationUnitName kSecondUnits[] = {{"s", 1}, {"m", 60}, {"h", 3600}};
// "ms" before "s" and "m", which it also ends with
constexpr DurationUnitName kMilliUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};

// COUNT[UNIT] in the smallest unit of `units` (a bare count is `bare` of
// them), within the rule's bounds in that unit.
std::optional<std::int64_t> Scaled(std::string_view text, const DurationRule& rule,
                                   std::span<const DurationUnitName> units, std::int64_t bare) {
  const DurationUnitName* unit = nullptr;
  // the first suffix that fits wins, so "50ms" is cut to "50"; with "s" tried first it would leave
  // "50m"
  for (const DurationUnitName& u : units)
    if (text.ends_with(u.suffix)) {
      unit = &u;
      break;
    }
  std::int64_t scale = bare;
  // under kNone a suffix stays in the text, and Number then refuses it
  if (rule.unit != DurationUnit::kNone && unit != nullptr) {
    scale = unit->scale;
    text.remove_suffix(unit->suffix.size());
  } else if (rule.unit == DurationUnit::kRequired) {
    return std::nullopt;
  }
  // the bounds in units of the count, so that count * scale cannot overflow
  const auto count = Number(text, {(rule.low + scale - 1) / scale, rule.high / scale, rule.count, rule.max_digits});
  if (!count) return std::nullopt;
  // low was rounded up and high down, so the product stays within the rule: for hours up to
  // 1000000000 s the count may reach 277777, which makes 999997200
  return *count * scale;
}

}  // namespace

std::optional<std::chrono::seconds> Duration(std::string_view text, const DurationRule& rule) {
  const auto n = Scaled(text, rule, kSecondUnits, 1);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n);
}

std::optional<std::chrono::milliseconds> FineDuration(std::string_view text, const DurationRule& rule) {
  // a bare count is still seconds, hence 1000: where the rule lets the unit be left out, "2" gives
  // 2000 ms
  const auto n = Scaled(text, rule, kMilliUnits, 1000);
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(*n);
}

std::optional<ip::address> IpAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  // with an error code make_address reports bad text here instead of throwing
  boost::system::error_code ec;
  ip::address a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<ListenAddress> HostPort(std::string_view text) {
  // the last colon, since an IPv6 host has its own: "[::1]:9120" splits into "[::1]" and "9120"
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const auto port = Number(text.substr(colon + 1), {1, 65535, NumberSyntax::kDecimal, 5});
  if (!port) return std::nullopt;
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(*port);
  // ":9120" leaves host as nullopt, which means every local address
  if (host.empty()) return out;
  // a bare IPv6 address would be ambiguous with its port: it needs brackets
  if (host.front() != '[' && host.find(':') != std::string_view::npos) return std::nullopt;
  // only address literals are read, so a host name is refused
  out.host = IpAddress(host);
  if (!out.host) return std::nullopt;
  return out;
}

std::optional<bool> Flag(std::string_view text) {
  std::string lower(text);
  // through unsigned char, because tolower is undefined for negative values other than EOF
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
  return std::nullopt;
}

std::optional<std::string> Path(std::string_view text) {
  // nothing looks at the disk here, so a path to a missing file is accepted
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<net::AddressRanges> RangeList(std::string_view text) {
  // blank text is a valid empty list, not an error
  if (net::TrimSpace(text).empty()) return net::AddressRanges();
  std::vector<net::AddressRange> out;
  const bool read = net::ForEachCommaItem(text, [&out](std::string_view item) {
    const auto r = net::ParseAddressRange(item);
    if (r) out.push_back(*r);
    return r.has_value();
  });
  // one bad item refuses the whole list, so no shortened list is ever returned
  if (!read) return std::nullopt;
  return net::AddressRanges(std::move(out));
}

std::string KeyError(std::string_view section, std::string_view key, std::string_view value, std::string_view why) {
  // {:?} quotes and escapes the value, so a line break in it cannot split the message
  return fmt::format("conf.ini [{}] {}: {:?} {}", section, key, value, why);
}

// takes no value at all, so a caller cannot print one by mistake
std::string SecretKeyError(std::string_view section, std::string_view key, std::string_view why) {
  return fmt::format("conf.ini [{}] {}: (not shown) {}", section, key, why);
}

std::string UnknownKey(std::string_view section, std::string_view key) {
  return fmt::format("conf.ini [{}] {}: unknown key", section, key);
}

}  // namespace tarn::service
