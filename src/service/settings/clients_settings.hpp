// The operator's optional [clients] section: which proxies are trusted to
// name the client, and the limits per client. Absent, nothing of it exists
// and the service is as it is without it.
#pragma once

#include "ini/ini_file.hpp"
#include "net/address_range.hpp"
#include "service/policy/client_table.hpp"
#include "service/settings/setting_values.hpp"

#include <optional>
#include <string>

namespace tarn::service {

struct ClientsSettings {
  net::AddressRanges trusted_proxies;  // X-Forwarded-For and PROXY headers are taken from these only
  bool proxy_protocol = false;         // every viewer connection starts with a PROXY header
  ClientLimits limits;

  // Whether any limit is set, so that a table of clients is needed.
  bool Limits() const { return limits.max_relays > 0 || limits.admissions_per_second > 0 || limits.ban_failures > 0; }
};

struct ClientsReading {
  std::optional<ClientsSettings> settings;  // nullopt: no [clients] section
  std::string error;                        // empty: every key read

  explicit operator bool() const { return error.empty(); }
};

// The keys of [clients].
extern const SectionSchema<ClientsSettings> kClientsSchema;

// Reads [clients] of a parsed conf.ini.
ClientsReading ReadClients(const ini::File& file);

}  // namespace tarn::service
