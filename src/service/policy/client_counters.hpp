// What the [clients] section counts: requests answered 429 by reason, and
// X-Forwarded-For values that did not read. Counted per thread where it
// happens; summed by the metrics page.
#pragma once

#include "relay/thread_tally.hpp"
#include "service/policy/client_table.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn::service {

inline constexpr std::size_t kLimitReasons = 3;  // relays, rate, banned

// The reason's label value on the metrics page; `l` is not kNone.
std::string_view LimitedLabel(Limited l);

struct alignas(64) ClientSlot {
  std::array<relay::Tally, kLimitReasons> limited;
  relay::Tally forwarded_rejected;

  void Limit(Limited l) { limited[static_cast<std::size_t>(l) - 1].Add(); }
};

using ClientCounters = relay::ThreadSlots<ClientSlot>;

struct ClientTotals {
  std::array<std::uint64_t, kLimitReasons> limited{};  // in the order relays, rate, banned
  std::uint64_t forwarded_rejected = 0;
};

ClientTotals ReadClientCounters();

}  // namespace tarn::service
