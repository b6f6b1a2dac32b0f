#include "relay/relay_counters.hpp"

namespace tarn::relay {

RelayTotals ReadRelayCounters() {
  RelayTotals t;
  RelayCounters::ForEach([&t](const RelaySlot& s) {
    t.relays_opened += s.relays_opened.Get();
    t.bytes_to_vnc += s.bytes_to_vnc.Get();
    t.bytes_to_viewer += s.bytes_to_viewer.Get();
    t.dial_failures += s.dial_failures.Get();
    AddTo(t.dial_seconds, s.dial_seconds);
  });
  return t;
}

}  // namespace tarn::relay
