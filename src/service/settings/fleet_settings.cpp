/*
 * Turns the [fleet] section into a FleetSettings that is handed out only when whole. A table pairs
 * each key with a reader, ReadKeys runs the readers over the keys found in the file, and ReadFleet
 * then checks what no single key can show: that a store is named and that certificate and private
 * key come together. CheckFleetTlsFiles and InstanceName work on the finished settings, one
 * passing the three PEM paths on to be checked, the other making up a name when none was set.
 */
#include "service/settings/fleet_settings.hpp"

#include "service/settings/tls_settings.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <string_view>

namespace tarn::service {
namespace {

// a unit is needed: a bare "50" would be seconds to one reader and milliseconds to another
constexpr DurationRule kLease{3'000, 3'600'000, DurationUnit::kRequired, NumberSyntax::kDecimal, 10};
// both rules count in milliseconds, as FineDuration does: this one runs from 1ms to 10s
constexpr DurationRule kStoreTimeout{1, 10'000, DurationUnit::kRequired, NumberSyntax::kDecimal, 10};

// the field is a template argument, so each instance is a plain function that fits the pointer
// KeyRule::read
template <std::string FleetSettings::*slot>
std::string ReadPath(const std::string& value, FleetSettings& s) {
  auto path = Path(value);
  if (!path) return "is not a file path";
  s.*slot = std::move(*path);
  return "";
}

// the message takes its range from the same rule that judged the value, so the two cannot drift
// apart
template <std::chrono::milliseconds FleetSettings::*slot, const DurationRule& rule>
std::string ReadFine(const std::string& value, FleetSettings& s) {
  const auto d = FineDuration(value, rule);
  if (!d) return fmt::format("is not a duration such as 50ms, 2s or 1m, from {} ms to {} ms", rule.low, rule.high);
  s.*slot = *d;
  return "";
}

using Key = KeyRule<FleetSettings>;

constexpr Key kKeys[] = {
    {"store",
     [](const std::string& v, FleetSettings& s) -> std::string {
       std::string why;
       auto address = fleet::ReadStoreAddress(v, why);
       if (address) s.store = std::move(*address);
       // ReadKeys goes by this text alone: empty means the key was read
       return why;
     },
     "none (needed)", "redis://[user[:password]@]host:port[/db], or rediss:// for TLS; the password is never printed",
     true},
    {"store_ca", &ReadPath<&FleetSettings::store_ca>, "the system's store",
     "PEM certificates trusted for a rediss:// store"},
    {"store_certificate", &ReadPath<&FleetSettings::store_certificate>, "none",
     "PEM client certificate shown to a store that asks for one"},
    {"store_private_key", &ReadPath<&FleetSettings::store_private_key>, "none", "PEM key of that certificate"},
    {"instance",
     [](const std::string& v, FleetSettings& s) -> std::string {
       // the name goes into the store's keys and the listing: printable, no spaces
       if (v.empty() || v.size() > 200) return "is not a name of 1 to 200 characters";
       // unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as negatives; this
       // refuses UTF-8 letters, and 0x7f is DEL
       for (const unsigned char c : v)
         if (c <= ' ' || c >= 0x7f) return "is not a name of printable characters without spaces";
       s.instance = v;
       return "";
     },
     "host name:port", "this instance's name in the fleet, unique to it"},
    {"lease", &ReadFine<&FleetSettings::lease, kLease>, "30s",
     "what this instance holds in the store outlives it by at most this long"},
    {"store_timeout", &ReadFine<&FleetSettings::store_timeout, kStoreTimeout>, "50ms",
     "how long an admission waits for the store before the store counts as down"},
    {"when_store_down",
     [](const std::string& v, FleetSettings& s) -> std::string {
       if (v == "open") {
         s.when_store_down = WhenStoreDown::kOpen;
       } else if (v == "closed") {
         s.when_store_down = WhenStoreDown::kClosed;
       } else {
         return "is neither open nor closed";
       }
       return "";
     },
     "open", "open: this instance's own list and limits; closed: 503 before the backend is asked"},
};

}  // namespace

constinit const SectionSchema<FleetSettings> kFleetSchema{"fleet", kKeys};

FleetReading ReadFleet(const ini::File& file) {
  FleetReading out;
  const ini::Section* section = file.FindSection(kFleetSchema.name);
  if (section == nullptr) return out;
  // filled apart from out, so a section that fails halfway never shows up in out.settings
  FleetSettings s;
  out.error = ReadKeys(*section, kFleetSchema, s);
  if (!out.error.empty()) return out;
  // ReadKeys sees only keys that are present, so a missing one has to be looked for here
  if (section->FindKey("store") == nullptr) {
    out.error = KeyError("fleet", "store", "", "is needed");
    return out;
  }
  // true when just one of the two is set; the error names the absent one
  if (s.store_certificate.empty() != s.store_private_key.empty()) {
    out.error = s.store_certificate.empty()
                    ? KeyError("fleet", "store_certificate", "", "is needed with store_private_key")
                    : KeyError("fleet", "store_private_key", "", "is needed with store_certificate");
    return out;
  }
  out.settings = std::move(s);
  return out;
}

std::string CheckFleetTlsFiles(const FleetSettings& fleet) {
  return CheckClientTlsFiles({"fleet", "store_ca", "store_certificate", "store_private_key", fleet.store_ca,
                              fleet.store_certificate, fleet.store_private_key});
}

std::string InstanceName(const FleetSettings& fleet, std::int64_t port) {
  if (!fleet.instance.empty()) return fleet.instance;
  char host[HOST_NAME_MAX + 1] = {};
  // on failure the name becomes empty and "localhost" stands in, giving localhost:8080 for port
  // 8080
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  // gethostname need not terminate a name that it had to cut
  host[HOST_NAME_MAX] = '\0';
  return fmt::format("{}:{}", host[0] ? host : "localhost", port);
}

}  // namespace tarn::service
