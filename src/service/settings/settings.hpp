// The service's settings as one value, read once from conf.ini at start by
// the entry and handed to what needs it: the [websocket] keys, and beside
// them each optional section the operator may add.
#pragma once

#include "ini/ini_file.hpp"
#include "service/settings/clients_settings.hpp"
#include "service/settings/fleet_settings.hpp"
#include "service/settings/operations_settings.hpp"
#include "service/settings/sessions_settings.hpp"
#include "service/settings/setting_values.hpp"
#include "service/settings/tls_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::service {

struct Settings {
  std::int64_t Port = 0;  // listening port; 0 until a good load
  std::string Server;     // backend base URL
  std::string KEY;        // shared key sent to the backend; never printed
  OperationsSettings operations;
  SessionsSettings sessions;
  std::optional<TlsSettings> tls;          // nullopt: no [tls] section
  std::optional<ClientsSettings> clients;  // the [clients] section, when there is one
  std::optional<FleetSettings> fleet;      // the [fleet] section: a store shared with other instances
};

// The settings as read, or the one line that says which key of an optional
// section did not read (and then the process must not start).
struct SettingsReading {
  Settings settings;
  std::string error;  // empty: usable

  explicit operator bool() const { return error.empty(); }
};

// The keys of [websocket]: port, server and key, read in that order.
extern const SectionSchema<Settings> kWebsocketSchema;

// Every key of every section, as the README's reference lists them.
std::vector<KeyReference> SettingsReference();

// Reads the optional sections of a parsed conf.ini into `settings`; returns
// the first key's error line, or empty.
std::string ReadOptionalSections(const ini::File& file, Settings& settings);

// Loads conf.ini from the working directory. A file that does not load, or a
// bad port, prints one line on standard output and leaves the [websocket]
// keys at their initial values (port 0, which lets the system pick one); the
// optional sections are read whenever the file loads.
SettingsReading init();

}  // namespace tarn::service
