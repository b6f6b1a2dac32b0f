/*
 * Keeps the live relays in a hash map by id behind one shared mutex: changes take it exclusively,
 * listing and searching share it. The closing calls copy shared pointers out under the lock and
 * call CloseWith after letting it go, so a close can lead back into the registry without deadlock
 * and its relay stays alive meanwhile.
 */
#include "relay/relay_registry.hpp"

#include <algorithm>
#include <atomic>

namespace tarn::relay {

std::uint64_t NextSessionId() {
  // one count for the process, so that an id is never given twice
  static std::atomic<std::uint64_t> last{0};
  // fetch_add gives the value before the addition, so the first id is 1; relaxed order is enough,
  // as only uniqueness matters.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

RelayRegistry::RelayRegistry() { peers_.reserve(1024); }

void RelayRegistry::Add(const std::shared_ptr<peer>& p) {
  std::unique_lock lk(lock_);
  peers_.emplace(p->Id(), p);
  high_ = std::max(high_, peers_.size());
}

void RelayRegistry::Remove(const peer& p) {
  std::unique_lock lk(lock_);
  peers_.erase(p.Id());
}

std::size_t RelayRegistry::Size() const {
  std::shared_lock lk(lock_);
  return peers_.size();
}

std::vector<SessionView> RelayRegistry::Sessions() const {
  std::vector<SessionView> out;
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lk(lock_);
    out.reserve(peers_.size());
    // every registered relay, as tarnbox_wsvnc_relays_open counts them
    for (const auto& [id, p] : peers_) out.push_back(p->View(now));
  }
  std::sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) { return a.id < b.id; });
  return out;
}

bool RelayRegistry::CloseSession(std::uint64_t id) { return CloseSession(id, 1008, "closed by the operator"); }

bool RelayRegistry::CloseSession(std::uint64_t id, std::uint16_t code, std::string reason) {
  std::shared_ptr<peer> found;
  {
    std::shared_lock lk(lock_);
    if (const auto it = peers_.find(id); it != peers_.end() && !it->second->Ending()) found = it->second;
  }
  return found && found->CloseWith(code, std::move(reason));
}

std::size_t RelayRegistry::CloseSessionsNamed(std::string_view name, std::chrono::system_clock::time_point before) {
  std::vector<std::shared_ptr<peer>> found;
  {
    std::shared_lock lk(lock_);
    for (const auto& [id, p] : peers_)
      if (p->Name() == name && !p->Ending() && p->Started() < before) found.push_back(p);
  }
  std::size_t closed = 0;
  for (const auto& p : found) closed += p->CloseWith(1008, "closed by the operator") ? 1 : 0;
  return closed;
}

bool RelayRegistry::WaveHasEnded() {
  std::unique_lock lk(lock_);
  // With a peak of 300 this turns true at 150 left; high_ then restarts at 150, so later calls say
  // false until 256 relays are registered at once again.
  if (high_ < 256 || peers_.size() > high_ / 2) return false;
  high_ = peers_.size();
  return true;
}

}  // namespace tarn::relay
