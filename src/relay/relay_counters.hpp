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
  // clipboard texts the session's rules dropped, by the way they went and why
  Tally clipboard_to_server_denied;  // the clipboard may not go that way
  Tally clipboard_to_server_too_big;
  Tally clipboard_to_viewer_denied;
  Tally clipboard_to_viewer_too_big;
  Tally input_dropped;  // a view-only viewer's key, pointer and clipboard messages
};

using RelayCounters = ThreadSlots<RelaySlot>;

// The counters summed over every thread.
struct RelayTotals {
  std::uint64_t relays_opened = 0;
  std::uint64_t bytes_to_vnc = 0;
  std::uint64_t bytes_to_viewer = 0;
  std::uint64_t dial_failures = 0;
  SecondsTotals dial_seconds;
  std::uint64_t clipboard_to_server_denied = 0;
  std::uint64_t clipboard_to_server_too_big = 0;
  std::uint64_t clipboard_to_viewer_denied = 0;
  std::uint64_t clipboard_to_viewer_too_big = 0;
  std::uint64_t input_dropped = 0;
};

RelayTotals ReadRelayCounters();

}  // namespace tarn::relay
