/*
 * Gives the limit reasons their label text and adds the per-thread slots up into one total.
 */
#include "service/policy/client_counters.hpp"

namespace tarn::service {

// ClientSlot::Limit indexes its array by the reason minus one: kRelays goes to 0 and kBanned to 2.
static_assert(static_cast<std::size_t>(Limited::kRelays) == 1 && static_cast<std::size_t>(Limited::kBanned) == 3);

std::string_view LimitedLabel(Limited l) {
  switch (l) {
    case Limited::kRelays:
      return "relays";
    case Limited::kRate:
      return "rate";
    case Limited::kBanned:
      return "banned";
    case Limited::kNone:
      break;
  }
  return "none";
}

ClientTotals ReadClientCounters() {
  ClientTotals t;
  ClientCounters::ForEach([&t](const ClientSlot& s) {
    for (std::size_t i = 0; i < kLimitReasons; ++i) t.limited[i] += s.limited[i].Get();
    t.forwarded_rejected += s.forwarded_rejected.Get();
  });
  return t;
}

}  // namespace tarn::service
