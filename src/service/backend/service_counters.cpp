/*
 * Turns outcomes into label text and adds up the slots that ServiceCounters hands out, one after
 * another, into a single plain struct.
 */
#include "service/backend/service_counters.hpp"

namespace tarn::service {

std::string_view AdmissionLabel(Admission a) {
  switch (a) {
    case Admission::kSuccess:
      return "success";
    case Admission::kRefused:
      return "refused";
    case Admission::kBackendError:
      return "backend_error";
    case Admission::kBadReply:
      return "bad_reply";
    case Admission::kNoToken:
      return "no_token";
    case Admission::kOriginDenied:
      return "origin_denied";
    case Admission::kTargetDenied:
      return "target_denied";
  }
  // Reached only by a value outside the enumerators, since each of them returns from its own case.
  return "unknown";
}

ServiceTotals ReadServiceCounters() {
  ServiceTotals t;
  ServiceCounters::ForEach([&t](const ServiceSlot& s) {
    // The index is the Admission's numeric value, as in ServiceSlot::Admitted, so both arrays must
    // keep the same order and size.
    for (std::size_t i = 0; i < kAdmissionKinds; ++i) t.admissions[i] += s.admissions[i].Get();
    t.backend_calls_started += s.backend_calls_started.Get();
    t.backend_calls_ended += s.backend_calls_ended.Get();
    relay::AddTo(t.backend_call_seconds, s.backend_call_seconds);
    t.names_full += s.names_full.Get();
    t.names_replaced += s.names_replaced.Get();
  });
  return t;
}

}  // namespace tarn::service
