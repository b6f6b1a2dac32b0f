#include "service/settings/clients_settings.hpp"

#include "net/trim_space.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace tarn::service {

namespace {

using net::TrimSpace;

constexpr std::int64_t kMaxCount = 1'000'000;
constexpr std::int64_t kMaxTracked = 10'000'000;         // about 1.3 GB of table: beyond that, a mistake
constexpr std::int64_t kMaxSeconds = 365LL * 24 * 3600;  // a year

// the parts of a rate, a burst or a ban: up to twelve digits, in the file's number syntax
constexpr NumberRule kPartCount{1, kMaxCount, NumberSyntax::kDigits, 12};
constexpr DurationRule kPartDuration{1, kMaxSeconds, DurationUnit::kRequired, NumberSyntax::kDigits, 12};

// "a, b": the two parts around the one comma.
std::optional<std::pair<std::string_view, std::string_view>> Pair(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{TrimSpace(text.substr(0, comma)), TrimSpace(text.substr(comma + 1))};
}

// "N/REST": the count before the slash and the text after it.
std::optional<std::pair<std::int64_t, std::string_view>> PerPart(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto count = Number(text.substr(0, slash), kPartCount);
  if (!count) return std::nullopt;
  return std::pair{*count, TrimSpace(text.substr(slash + 1))};
}

using Key = KeyRule<ClientsSettings>;

constexpr Key kKeys[] = {
    {"trusted_proxies",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       auto r = RangeList(v);
       if (r) s.trusted_proxies = std::move(*r);
       return r ? "" : "is not a list of address ranges such as 127.0.0.1/32, 10.0.0.0/8, ::1/128";
     },
     "none", "the proxies that may name the client (X-Forwarded-For, PROXY header)"},
    {"proxy_protocol",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       // this key has always allowed space inside its quotes
       const auto f = Flag(TrimSpace(v));
       if (f) s.proxy_protocol = *f;
       return f ? "" : "is neither true nor false";
     },
     "false", "every viewer connection starts with a PROXY header from a trusted proxy"},
    {"max_relays_per_client",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       const auto n = Number(v, {1, kMaxCount});
       if (n) s.limits.max_relays = static_cast<std::uint32_t>(*n);
       return n ? "" : "is not a number from 1 to 1000000";
     },
     "no limit", "open relays per client"},
    {"admissions_per_client",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       // "5/s, 20": a rate per second or per minute, and the burst
       const auto p = Pair(v);
       const auto rate = p ? PerPart(p->first) : std::nullopt;
       const auto burst = p ? Number(p->second, kPartCount) : std::nullopt;
       if (!rate || !burst || (rate->second != "s" && rate->second != "m"))
         return "is not a rate and a burst such as 5/s, 20 or 30/m, 10";
       s.limits.admissions_per_second = static_cast<double>(rate->first) / (rate->second == "s" ? 1.0 : 60.0);
       s.limits.admission_burst = static_cast<double>(*burst);
       return "";
     },
     "no limit", "admission attempts per client: a rate per s or per m, and a burst"},
    {"ban",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       // "5/60s, 300s": refusals within a window, and the ban's length
       const auto p = Pair(v);
       const auto refusals = p ? PerPart(p->first) : std::nullopt;
       const auto window = refusals ? Duration(refusals->second, kPartDuration) : std::nullopt;
       const auto length = p ? Duration(p->second, kPartDuration) : std::nullopt;
       if (!window || !length) return "is not refusals in a window and a length such as 5/60s, 300s";
       s.limits.ban_failures = static_cast<std::uint32_t>(refusals->first);
       s.limits.ban_window = *window;
       s.limits.ban_length = *length;
       return "";
     },
     "no bans", "refused admissions within a window that ban a client, and the ban's length"},
    {"exempt",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       auto r = RangeList(v);
       if (r) s.limits.exempt = std::move(*r);
       return r ? "" : "is not a list of address ranges such as 192.0.2.0/24";
     },
     "none", "address ranges never limited nor tracked"},
    {"max_tracked_clients",
     [](const std::string& v, ClientsSettings& s) -> std::string {
       const auto n = Number(v, {1, kMaxTracked});
       if (n) s.limits.max_tracked = static_cast<std::size_t>(*n);
       return n ? "" : "is not a number from 1 to 10000000";
     },
     "100000", "clients remembered at most; the least recently seen are forgotten first"},
};

}  // namespace

constinit const SectionSchema<ClientsSettings> kClientsSchema{"clients", kKeys};

ClientsReading ReadClients(const ini::File& file) {
  ClientsReading out;
  const ini::Section* section = file.FindSection(kClientsSchema.name);
  if (section == nullptr) return out;
  ClientsSettings s;
  out.error = ReadKeys(*section, kClientsSchema, s);
  if (!out.error.empty()) return out;
  // a PROXY header is taken from trusted proxies only: with none, every viewer would be shut out
  if (s.proxy_protocol && s.trusted_proxies.empty()) {
    out.error = KeyError("clients", "proxy_protocol", "true", "needs trusted_proxies");
    return out;
  }
  out.settings = std::move(s);
  return out;
}

}  // namespace tarn::service
