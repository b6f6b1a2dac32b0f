/*
 * Adds up the slots that RelayCounters::ForEach visits into one fresh RelayTotals, counter by
 * counter. A counter newly added to RelaySlot reaches the totals only once RelayTotals has a field
 * for it and the lambda a line.
 */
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
    t.clipboard_to_server_denied += s.clipboard_to_server_denied.Get();
    t.clipboard_to_server_too_big += s.clipboard_to_server_too_big.Get();
    t.clipboard_to_viewer_denied += s.clipboard_to_viewer_denied.Get();
    t.clipboard_to_viewer_too_big += s.clipboard_to_viewer_too_big.Get();
    t.input_dropped += s.input_dropped.Get();
  });
  return t;
}

}  // namespace tarn::relay
