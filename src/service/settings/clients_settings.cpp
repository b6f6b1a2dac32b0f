#include "service/settings/clients_settings.hpp"

#include "net/trim_space.hpp"
#include "service/settings/setting_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::service {

namespace {

using net::TrimSpace;

constexpr std::int64_t kMaxCount = 1'000'000;
constexpr std::int64_t kMaxTracked = 10'000'000;         // about 1.3 GB of table: beyond that, a mistake
constexpr std::int64_t kMaxSeconds = 365LL * 24 * 3600;  // a year

// A part of a composite value: plain decimal digits within [low, high].
std::optional<std::int64_t> Whole(std::string_view text, std::int64_t low, std::int64_t high) {
  text = TrimSpace(text);
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return WholeNumber(std::string(text), low, high);
}

// "300s", "5m", "1h": a duration in whole seconds, minutes or hours.
std::optional<std::chrono::seconds> Duration(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  const char unit = text.back();
  const std::int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
  if (scale == 0) return std::nullopt;
  const auto n = Whole(text.substr(0, text.size() - 1), 1, kMaxSeconds / scale);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n * scale);
}

// "a, b": the two parts around the one comma.
std::optional<std::pair<std::string_view, std::string_view>> Pair(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{TrimSpace(text.substr(0, comma)), TrimSpace(text.substr(comma + 1))};
}

// "10.0.0.0/8, ::1/128": ranges separated by commas; empty is none.
std::optional<net::AddressRanges> Ranges(std::string_view text) {
  std::vector<net::AddressRange> out;
  if (TrimSpace(text).empty()) return net::AddressRanges();
  for (;;) {
    const auto comma = text.find(',');
    const auto r = net::ParseAddressRange(TrimSpace(text.substr(0, comma)));
    if (!r) return std::nullopt;
    out.push_back(*r);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return net::AddressRanges(std::move(out));
}

}  // namespace

ClientsReading ReadClients(const ini::File& file) {
  ClientsReading out;
  const ini::Section* section = file.FindSection("clients");
  if (section == nullptr) return out;
  ClientsSettings s;
  ClientLimits& l = s.limits;
  out.error = ReadSection(*section, "clients", [&s, &l](const std::string& name, const std::string& value) {
    std::string why;
    if (name == "trusted_proxies") {
      if (auto r = Ranges(value)) {
        s.trusted_proxies = *r;
      } else {
        why = "is not a list of address ranges such as 127.0.0.1/32, 10.0.0.0/8, ::1/128";
      }
    } else if (name == "proxy_protocol") {
      if (auto f = Flag(std::string(TrimSpace(value)))) {
        s.proxy_protocol = *f;
      } else {
        why = "is neither true nor false";
      }
    } else if (name == "max_relays_per_client") {
      if (auto n = WholeNumber(value, 1, kMaxCount)) {
        l.max_relays = static_cast<std::uint32_t>(*n);
      } else {
        why = "is not a number from 1 to 1000000";
      }
    } else if (name == "admissions_per_client") {
      // "5/s, 20": a rate per second or per minute, and the burst
      const auto p = Pair(value);
      const auto slash = p ? p->first.find('/') : std::string_view::npos;
      const auto count =
          slash != std::string_view::npos ? Whole(p->first.substr(0, slash), 1, kMaxCount) : std::nullopt;
      const std::string_view per = slash != std::string_view::npos ? TrimSpace(p->first.substr(slash + 1)) : "";
      const auto burst = p ? Whole(p->second, 1, kMaxCount) : std::nullopt;
      if (count && burst && (per == "s" || per == "m")) {
        l.admissions_per_second = static_cast<double>(*count) / (per == "s" ? 1.0 : 60.0);
        l.admission_burst = static_cast<double>(*burst);
      } else {
        why = "is not a rate and a burst such as 5/s, 20 or 30/m, 10";
      }
    } else if (name == "ban") {
      // "5/60s, 300s": refusals within a window, and the ban's length
      const auto p = Pair(value);
      const auto slash = p ? p->first.find('/') : std::string_view::npos;
      const auto count =
          slash != std::string_view::npos ? Whole(p->first.substr(0, slash), 1, kMaxCount) : std::nullopt;
      const auto window = slash != std::string_view::npos ? Duration(p->first.substr(slash + 1)) : std::nullopt;
      const auto length = p ? Duration(p->second) : std::nullopt;
      if (count && window && length) {
        l.ban_failures = static_cast<std::uint32_t>(*count);
        l.ban_window = *window;
        l.ban_length = *length;
      } else {
        why = "is not refusals in a window and a length such as 5/60s, 300s";
      }
    } else if (name == "exempt") {
      if (auto r = Ranges(value)) {
        l.exempt = *r;
      } else {
        why = "is not a list of address ranges such as 192.0.2.0/24";
      }
    } else if (name == "max_tracked_clients") {
      if (auto n = WholeNumber(value, 1, kMaxTracked)) {
        l.max_tracked = static_cast<std::size_t>(*n);
      } else {
        why = "is not a number from 1 to 10000000";
      }
    } else {
      why = kUnknownKey;
    }
    return why;
  });
  if (!out.error.empty()) return out;
  // a PROXY header is taken from trusted proxies only: with none, every viewer would be shut out
  if (s.proxy_protocol && s.trusted_proxies.empty()) {
    out.error = "conf.ini [clients] proxy_protocol: \"true\" needs trusted_proxies";
    return out;
  }
  out.settings = std::move(s);
  return out;
}

}  // namespace tarn::service
