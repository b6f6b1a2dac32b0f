// What the service counts: each viewer's admission by its outcome, and the
// backend calls (under way, and how long they took). Counted per thread in
// the resolver; summed by the metrics page.
#pragma once

#include "relay/thread_tally.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn::service {

enum class Admission : std::size_t {
  kSuccess,       // the backend said "success"
  kRefused,       // the backend answered and said no
  kBackendError,  // no answer: the transport failed or the status was outside 200-299
  kBadReply,      // the answer did not read as JSON
  kNoToken,       // the viewer brought no token; the backend was not asked
  kOriginDenied,  // [sessions] origins refused the page before the backend was asked
  kTargetDenied,  // the backend said "success" (counted so too), and no address of its target is allowed
};
inline constexpr std::size_t kAdmissionKinds = 7;
// The outcomes that only [sessions] can produce; the page shows them only when it is there.
inline constexpr std::size_t kPlainAdmissionKinds = 5;

// The outcome's label value on the metrics page.
std::string_view AdmissionLabel(Admission a);

struct alignas(64) ServiceSlot {
  std::array<relay::Tally, kAdmissionKinds> admissions;
  relay::Tally backend_calls_started;
  relay::Tally backend_calls_ended;
  relay::SecondsTally backend_call_seconds;
  relay::Tally names_full;      // admitted by the backend, refused for the name's places
  relay::Tally names_replaced;  // sessions ended to make way for a newer one of their name

  void Admitted(Admission a) { admissions[static_cast<std::size_t>(a)].Add(); }
};

using ServiceCounters = relay::ThreadSlots<ServiceSlot>;

struct ServiceTotals {
  std::array<std::uint64_t, kAdmissionKinds> admissions{};
  std::uint64_t backend_calls_started = 0;
  std::uint64_t backend_calls_ended = 0;
  relay::SecondsTotals backend_call_seconds;
  std::uint64_t names_full = 0;
  std::uint64_t names_replaced = 0;
};

ServiceTotals ReadServiceCounters();

}  // namespace tarn::service
