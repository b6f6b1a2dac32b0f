// The service's wiring: the relay with the service's callbacks, mounted on
// /websockify, served on ":Port"; and, when the operator asks for them, the
// operators' listener, audit lines and the drain on a termination signal.
#pragma once

#include "service/settings/settings.hpp"

#include <string>

namespace tarn::service {

// Builds and mounts the relay, then serves until serving ends for good or a
// drain has finished. Returns the process exit status: 1 when a listener
// could not be opened or accepting failed for good (the reason goes to
// standard error), 0 after a drain.
int vnc(const Settings& settings);

}  // namespace tarn::service
