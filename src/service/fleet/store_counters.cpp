/*
 * Gives each failure kind its label text, and sums all threads' slots into one fresh total per
 * call.
 */
#include "service/fleet/store_counters.hpp"

namespace tarn::service::fleet {

std::string_view StoreErrorLabel(StoreError e) {
  switch (e) {
    case StoreError::kConnect:
      return "connect";
    case StoreError::kTimeout:
      return "timeout";
    case StoreError::kProtocol:
      return "protocol";
    case StoreError::kClosed:
      return "closed";
    case StoreError::kErrorReply:
      return "error_reply";
  }
  // Only a value outside the enum gets here; with no default case, compilers can warn about an
  // unlabelled kind.
  return "unknown";
}

StoreTotals ReadStoreCounters() {
  StoreTotals t;
  StoreCounters::ForEach([&t](const StoreSlot& s) {
    relay::AddTo(t.seconds, s.seconds);
    for (std::size_t i = 0; i < kStoreErrorKinds; ++i) t.errors[i] += s.errors[i].Get();
  });
  return t;
}

}  // namespace tarn::service::fleet
