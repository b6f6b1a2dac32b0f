// Limits of a whole tool run: as many descriptors as the hard limit allows,
// and a bound on its length, so that a wedged relay fails the run instead of
// hanging it.
#pragma once

#include <functional>

namespace tarn::bench {

// Raises the soft descriptor limit to the hard one; on failure the old limit
// stays and opening the relays says so.
void RaiseOpenFileLimit();

// Calls `expire` (which ends the process) from a thread of its own once
// `seconds` have passed.
void BoundTheRun(double seconds, std::function<void(double seconds)> expire);

}  // namespace tarn::bench
