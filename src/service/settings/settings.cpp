// The settings load: conf.ini from the working directory, once, before the
// listener opens. A failure prints one line and leaves the rest initial.
#include "service/settings/settings.hpp"

#include "service/output/stdout_line.hpp"

#include <fmt/format.h>

namespace tarn::service {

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
  return {};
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

  // A value that breaks the number syntax reads as 0 and is refused here.
  const std::int64_t port = file.GetSection("websocket").GetKey("port").Int64().value;
  if (port < 1 || port > 65535) {
    PrintLine("Port > 0 And Port < 65535");
    return out;
  }
  out.settings.Port = port;
  out.settings.Server = file.GetSection("websocket").GetKey("server").String();
  out.settings.KEY = file.GetSection("websocket").GetKey("key").String();
  return out;
}

}  // namespace tarn::service
