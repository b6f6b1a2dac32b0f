// tarnbox-wsvnc: relays browser VNC viewers to the VNC servers that a
// management backend assigns them. Settings come from conf.ini alone.
#include "service/banner.hpp"
#include "service/service_main.hpp"
#include "service/settings.hpp"
#include "service/stdout_line.hpp"

int main() {
  using namespace tarn::service;
  const OperationsReading operations = init();
  // an operator who asked for a drain or a listener must not silently get none
  if (!operations) {
    StderrLine(operations.error);
    return 1;
  }
  for (const auto& line : Banner(Server, KEY, Port)) PrintLine(line);
  return vnc(operations.settings);
}
