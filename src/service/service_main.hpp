// The service's wiring: the relay with the service's callbacks, mounted on
// /websockify, served on ":Port".
#pragma once

namespace tarn::service {

// Builds and mounts the relay, then serves until serving ends for good.
// Returns the process exit status: 1 when the listener could not be opened
// or accepting failed for good (the reason goes to standard error).
int vnc();

}  // namespace tarn::service
