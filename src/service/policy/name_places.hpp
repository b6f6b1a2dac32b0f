// How many sessions each viewer name holds, and the place each takes, from
// the backend's admission until its relay ends: a newcomer to a full name is
// refused, or the name's oldest session makes way for it. This instance's
// own places (the local kind); the fleet's shared store keeps the
// fleet-wide count and falls back on these while it is away.
#pragma once

#include "relay/proxy_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::service {

// The close a session gets when a newer one of its name takes its place.
inline constexpr std::uint16_t kReplacedCode = 1008;
inline constexpr std::string_view kReplacedReason = "replaced by a newer session";

struct NameVerdict {
  enum class Outcome {
    kTaken,    // the session has its place
    kFull,     // the name holds its most already
    kUnknown,  // the places could not be counted (the fleet's store is away)
  };
  Outcome outcome = Outcome::kTaken;
  std::shared_ptr<relay::SessionPlace> place;  // when taken
  std::uint32_t replaced = 0;                  // sessions that made way for it
};

class NamePlaces {
 public:
  virtual ~NamePlaces() = default;
  // A place for one more session of `name`, which may hold `max` at once;
  // with `replace`, a full name's oldest sessions end to make room.
  virtual boost::asio::awaitable<NameVerdict> Take(std::string name, std::uint32_t max, bool replace) = 0;
};

class LocalNamePlaces final : public NamePlaces, public std::enable_shared_from_this<LocalNamePlaces> {
 public:
  // `end_relay` ends a relay of this instance by id, with the replaced close.
  explicit LocalNamePlaces(std::function<void(std::uint64_t relay)> end_relay);

  boost::asio::awaitable<NameVerdict> Take(std::string name, std::uint32_t max, bool replace) override;

  struct Taken {
    NameVerdict verdict;
    std::uint64_t seq = 0;  // the place's number, unique in this process
  };
  // As Take, at once; with `check` false the place is only recorded (the
  // fleet counted it already) and nothing is refused or ended.
  Taken TakeNow(const std::string& name, std::uint32_t max, bool replace, bool check = true);

  // Ends the session holding place `seq` (at once, or as soon as its relay
  // is registered) and frees its place; false when no such place is held.
  bool End(std::uint64_t seq);

  // Sessions of `name` holding places now.
  std::size_t Count(const std::string& name) const;

 private:
  class Place;
  struct Entry {
    std::string name;
    std::optional<std::uint64_t> relay;  // once registered
  };
  void Registered(std::uint64_t seq, std::uint64_t relay);
  void Release(std::uint64_t seq);
  // Frees `seq`'s place; the relay to end, when it is registered. Under the lock.
  std::optional<std::uint64_t> Evict(std::uint64_t seq);

  std::function<void(std::uint64_t)> end_relay_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Entry> places_;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_name_;  // oldest first
  std::set<std::uint64_t> ended_;                                     // evicted before their relays were registered
};

}  // namespace tarn::service
