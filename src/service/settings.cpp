// The settings load: conf.ini from the working directory, once, before the
// listener opens. A failure prints one line and leaves the rest initial.
#include "service/settings.hpp"

#include "ini/ini_file.hpp"
#include "service/stdout_line.hpp"

namespace tarn::service {

std::int64_t Port = 0;
std::string Server;
std::string KEY;

void init() {
  auto loaded = ini::LoadFile("conf.ini");
  if (!loaded) {
    PrintLine(loaded.error);
    return;
  }
  ini::File& file = *loaded.file;

  // A value that breaks the number syntax reads as 0 and is refused here.
  const std::int64_t port = file.GetSection("websocket").GetKey("port").Int64().value;
  if (port < 1 || port > 65535) {
    PrintLine("Port > 0 And Port < 65535");
    return;
  }
  Port = port;
  Server = file.GetSection("websocket").GetKey("server").String();
  KEY = file.GetSection("websocket").GetKey("key").String();
}

}  // namespace tarn::service
