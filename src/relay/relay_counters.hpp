// What the relay counts: relays opened and ended, bytes each way, dials that
// failed and how long dials took. Counted per thread where the event
// happens (admission, the pumps); read and summed by whoever reports them.
#pragma once

#include "relay/thread_tally.hpp"

#include <cstdint>

namespace tarn::relay {

// One thread's relay counters, on cache lines of their own.
struct alignas(64) RelaySlot {
  Tally relays_opened;
  Tally bytes_to_vnc;     // viewer payload written to VNC servers
  Tally bytes_to_viewer;  // VNC server bytes sent to viewers as messages
  Tally dial_failures;
  SecondsTally dial_seconds;  // every dial, failed or not
};

using RelayCounters = ThreadSlots<RelaySlot>;

// The counters summed over every thread.
struct RelayTotals {
  std::uint64_t relays_opened = 0;
  std::uint64_t bytes_to_vnc = 0;
  std::uint64_t bytes_to_viewer = 0;
  std::uint64_t dial_failures = 0;
  SecondsTotals dial_seconds;
};

RelayTotals ReadRelayCounters();

}  // namespace tarn::relay
