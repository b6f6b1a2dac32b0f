// tarnbox-wsvnc: relays browser VNC viewers to the VNC servers that a
// management backend assigns them. Settings come from conf.ini alone.
#include "service/banner.hpp"
#include "service/output/stdout_line.hpp"
#include "service/service_main.hpp"
#include "service/settings/settings.hpp"

int main() {
  using namespace tarn::service;
  const SettingsReading reading = init();
  // an operator who asked for a drain or a listener must not silently get none
  if (!reading) {
    StderrLine(reading.error);
    return 1;
  }
  const Settings& settings = reading.settings;
  for (const auto& line : Banner(settings.Server, settings.KEY, settings.Port)) PrintLine(line);
  if (settings.fleet) PrintLine(FleetLine(*settings.fleet, settings.Port));
  return vnc(settings);
}
