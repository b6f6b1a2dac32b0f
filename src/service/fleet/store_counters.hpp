// What the store's connections count: each command's round trip, from the
// moment it reaches its connection to its reply, and each failure by its
// kind. Counted per thread on the connection's strand; summed by the
// metrics page.
#pragma once

#include "relay/thread_tally.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn::service::fleet {

// A store on loopback or the LAN answers in well under a millisecond; past a second a command is long gone.
inline constexpr std::array<double, 13> kStoreSecondsBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                            0.025,  0.05,    0.1,    0.25,  0.5,    1};

enum class StoreError : std::size_t {
  kConnect,     // a connection did not open: dial, TLS, sign-in (AUTH, SELECT) or its first answer
  kTimeout,     // a command's deadline passed before its reply
  kProtocol,    // a reply that does not parse, is over max_reply_bytes, or answers no command
  kClosed,      // an open connection ended: the store closed it, reset it, or a read or write failed
  kErrorReply,  // the store answered a command with an error line (READONLY, OOM, WRONGTYPE ...)
};
inline constexpr std::size_t kStoreErrorKinds = 5;

// The kind's label value on the metrics page.
std::string_view StoreErrorLabel(StoreError e);

struct alignas(64) StoreSlot {
  relay::TimeTally<kStoreSecondsBounds> seconds;  // commands the store answered, an error line included
  std::array<relay::Tally, kStoreErrorKinds> errors;

  void Failed(StoreError e) { errors[static_cast<std::size_t>(e)].Add(); }
};

using StoreCounters = relay::ThreadSlots<StoreSlot>;

struct StoreTotals {
  relay::TimeTotals<kStoreSecondsBounds> seconds;
  std::array<std::uint64_t, kStoreErrorKinds> errors{};

  std::uint64_t Errors(StoreError e) const { return errors[static_cast<std::size_t>(e)]; }
};

StoreTotals ReadStoreCounters();

}  // namespace tarn::service::fleet
