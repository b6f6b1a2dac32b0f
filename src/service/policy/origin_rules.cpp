/*
 * Turns a comma-separated allowlist into scheme, host and port triples and tests a browser's
 * Origin against them. The configured entries and the header both go through Read, so letter case
 * and default ports are settled alike on both sides and Allows can compare plain fields. Only an
 * entry may start with `*.`; the header is read with that turned off. One entry that does not read
 * fails the whole list, and an Origin that does not read, such as "null", matches nothing.
 */
#include "service/policy/origin_rules.hpp"

#include "ini/plain_decimal.hpp"
#include "net/comma_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarn::service {

namespace {

// An Origin header's own space and tab, as the check has always cut them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

bool IsLabels(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    // After "a." start equals the size, so the loop runs once more, meets an empty label and
    // refuses the trailing dot; after "a" start is one past the size and the loop ends.
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty()) return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<OriginRules::Origin> OriginRules::Read(std::string_view text, bool wildcard) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = Lower(text.substr(0, sep));
  for (char c : o.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::string_view host, port;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so an IPv6 literal never equals a name and Allows can
    // tell it by its first character.
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    has_port = colon != std::string_view::npos;
    if (has_port) port = rest.substr(colon + 1);
    std::string_view labels = host;
    // Only the labels after "*." are checked, while the stored host keeps the star for Allows to
    // find. A star anywhere else fails IsLabels, as does a path or a trailing slash after the
    // host.
    if (wildcard && labels.starts_with("*.")) labels.remove_prefix(2);
    if (!IsLabels(labels)) return std::nullopt;
  }
  o.host = Lower(host);
  o.port = DefaultPort(o.scheme);
  if (has_port) {
    const auto n = ini::ParseDecimal(port, 5);
    if (!n || *n == 0 || *n > 65535) return std::nullopt;
    o.port = static_cast<std::uint16_t>(*n);
  }
  return o;
}

std::optional<OriginRules> OriginRules::Parse(std::string_view text, std::string& why) {
  OriginRules out;
  const bool read = net::ForEachCommaItem(text, [&](std::string_view item) {
    auto entry = Read(item, true);
    if (!entry) {
      why = fmt::format("has {:?}: not an origin such as https://console.example.com or https://*.example.com:8443",
                        item);
      return false;
    }
    out.entries_.push_back(std::move(*entry));
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

bool OriginRules::Allows(std::string_view origin) const {
  const auto o = Read(Trim(origin), false);
  if (!o) return false;
  for (const Origin& e : entries_) {
    if (e.scheme != o->scheme || e.port != o->port) continue;
    if (e.host == o->host) return true;
    // "*.example.com" covers a.example.com and a.b.example.com, never example.com itself
    if (e.host.starts_with("*.")) {
      // The suffix keeps its dot: for "*.example.com" it is ".example.com", so "badexample.com"
      // does not match.
      const std::string_view suffix = std::string_view(e.host).substr(1);
      if (o->host.size() > suffix.size() && o->host.ends_with(suffix) && o->host.front() != '[') return true;
    }
  }
  return false;
}

}  // namespace tarn::service
