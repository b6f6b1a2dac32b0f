// The registry of live relays, by id: admission adds a relay, the end of its
// target pump removes it; the sweep pings through it and an operator lists
// and ends relays through it.
#pragma once

#include "relay/peer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::relay {

// A relay's id: unique for the life of the process, from 1.
std::uint64_t NextSessionId();

class RelayRegistry {
 public:
  RelayRegistry();

  void Add(const std::shared_ptr<peer>& p);
  void Remove(const peer& p);
  std::size_t Size() const;

  // The open relays, copied only when asked; ordered by id.
  std::vector<SessionView> Sessions() const;
  // Ends the relay with this id (close 1008 "closed by the operator"); false when none is open.
  bool CloseSession(std::uint64_t id);
  bool CloseSession(std::uint64_t id, std::uint16_t code, std::string reason);
  // Ends every relay of this viewer name that started before `before` the same way; how many.
  std::size_t CloseSessionsNamed(std::string_view name, std::chrono::system_clock::time_point before =
                                                            std::chrono::system_clock::time_point::max());

  // Calls `f` with every relay under the lock: `f` only queues work, never waits.
  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock lk(lock_);
    for (const auto& [id, p] : peers_) f(p);
  }

  // True, once, when at least 256 relays were registered at one time and at
  // most half of them are left: the heap they used may go back to the system.
  bool WaveHasEnded();

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<peer>> peers_;
  std::size_t high_ = 0;  // most relays registered at once since a wave last ended
};

}  // namespace tarn::relay
