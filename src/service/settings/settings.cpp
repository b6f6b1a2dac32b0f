// The settings load: conf.ini from the working directory, once, before the
// listener opens. A failure prints one line and leaves the rest initial.
#include "service/settings/settings.hpp"

#include "service/output/stdout_line.hpp"

namespace tarn::service {
namespace {

using Key = KeyRule<Settings>;

// Read in this order; the first that does not read stops the rest, and its
// line goes to standard output as it always has.
constexpr Key kWebsocketKeys[] = {
    {"port",
     [](const std::string& v, Settings& s) -> std::string {
       // the file's number syntax; a value that breaks it is refused like 0
       const auto port = Number(v, {1, 65535});
       if (!port) return "Port > 0 And Port < 65535";
       s.Port = *port;
       return "";
     },
     "none (required)", "the viewers' port, 1..65535, on every local address (IPv4 and IPv6)"},
    {"server",
     [](const std::string& v, Settings& s) -> std::string {
       s.Server = v;
       return "";
     },
     "empty", "the backend's base URL; /api/nservice/WebSocketService is appended as is"},
    {"key",
     [](const std::string& v, Settings& s) -> std::string {
       s.KEY = v;
       return "";
     },
     "empty", "the shared key sent to the backend; never printed"},
};

template <typename S>
void AddReference(const SectionSchema<S>& schema, std::vector<KeyReference>& out) {
  for (const KeyRule<S>& k : schema.keys) out.push_back({schema.name, k.name, k.default_value, k.doc});
}

}  // namespace

constinit const SectionSchema<Settings> kWebsocketSchema{"websocket", kWebsocketKeys};

std::string ReadOptionalSections(const ini::File& file, Settings& settings) {
  OperationsReading operations = ReadOperations(file);
  if (!operations) return operations.error;
  settings.operations = std::move(operations.settings);
  SessionsReading sessions = ReadSessions(file);
  if (!sessions) return sessions.error;
  settings.sessions = std::move(sessions.settings);
  TlsReading tls = ReadTls(file);
  if (!tls) return tls.error;
  settings.tls = std::move(tls.settings);
  ClientsReading clients = ReadClients(file);
  if (!clients) return clients.error;
  settings.clients = std::move(clients.settings);
  FleetReading fleet = ReadFleet(file);
  if (!fleet) return fleet.error;
  settings.fleet = std::move(fleet.settings);
  return {};
}

std::vector<KeyReference> SettingsReference() {
  std::vector<KeyReference> out;
  AddReference(kWebsocketSchema, out);
  AddReference(kOperationsSchema, out);
  AddReference(kSessionsSchema, out);
  AddReference(kTlsSchema, out);
  AddReference(kClientsSchema, out);
  AddReference(kFleetSchema, out);
  return out;
}

SettingsReading init() {
  SettingsReading out;
  auto loaded = ini::LoadFile("conf.ini");
  if (!loaded) {
    PrintLine(loaded.error);
    return out;
  }
  ini::File& file = *loaded.file;
  // the operator's sections are read whatever becomes of the port below
  out.error = ReadOptionalSections(file, out.settings);

  // [websocket] knows no unknown keys: what it does not name is ignored
  ini::Section& websocket = file.GetSection(kWebsocketSchema.name);
  for (const Key& k : kWebsocketSchema.keys) {
    if (std::string why = k.read(websocket.GetKey(k.name).String(), out.settings); !why.empty()) {
      PrintLine(why);
      return out;
    }
  }
  return out;
}

}  // namespace tarn::service
