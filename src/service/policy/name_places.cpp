#include "service/policy/name_places.hpp"

namespace tarn::service {

// Kept with the relay: tells the table the relay's id, and frees the place when the relay ends.
class LocalNamePlaces::Place final : public relay::SessionPlace {
 public:
  Place(std::weak_ptr<LocalNamePlaces> places, std::uint64_t seq) : places_(std::move(places)), seq_(seq) {}
  ~Place() override {
    if (auto p = places_.lock()) p->Release(seq_);
  }
  void Registered(std::uint64_t id) override {
    if (auto p = places_.lock()) p->Registered(seq_, id);
  }

 private:
  std::weak_ptr<LocalNamePlaces> places_;
  std::uint64_t seq_;
};

LocalNamePlaces::LocalNamePlaces(std::function<void(std::uint64_t relay)> end_relay)
    : end_relay_(std::move(end_relay)) {}

boost::asio::awaitable<NameVerdict> LocalNamePlaces::Take(std::string name, std::uint32_t max, bool replace) {
  co_return TakeNow(name, max, replace).verdict;
}

LocalNamePlaces::Taken LocalNamePlaces::TakeNow(const std::string& name, std::uint32_t max, bool replace, bool check) {
  std::vector<std::uint64_t> to_end;
  Taken out;
  {
    std::lock_guard lock(mu_);
    const auto held = [&]() -> std::size_t {
      const auto it = by_name_.find(name);
      return it == by_name_.end() ? 0 : it->second.size();
    };
    if (check && max > 0 && held() >= max) {
      if (!replace) {
        out.verdict.outcome = NameVerdict::Outcome::kFull;
        return out;
      }
      // the oldest make way, as many as it takes to leave room for one
      while (held() >= max) {
        const auto relay = Evict(*by_name_.at(name).begin());
        if (relay) to_end.push_back(*relay);
        ++out.verdict.replaced;
      }
    }
    out.seq = ++next_;
    places_.emplace(out.seq, Entry{name, std::nullopt});
    by_name_[name].insert(out.seq);
  }
  // ended outside the lock: a relay's end may free another place here
  for (std::uint64_t relay : to_end) end_relay_(relay);
  out.verdict.place = std::make_shared<Place>(weak_from_this(), out.seq);
  return out;
}

std::optional<std::uint64_t> LocalNamePlaces::Evict(std::uint64_t seq) {
  const auto it = places_.find(seq);
  if (it == places_.end()) return std::nullopt;
  const std::optional<std::uint64_t> relay = it->second.relay;
  if (!relay) ended_.insert(seq);
  if (auto n = by_name_.find(it->second.name); n != by_name_.end()) {
    n->second.erase(seq);
    if (n->second.empty()) by_name_.erase(n);
  }
  places_.erase(it);
  return relay;
}

bool LocalNamePlaces::End(std::uint64_t seq) {
  std::optional<std::uint64_t> relay;
  {
    std::lock_guard lock(mu_);
    if (!places_.contains(seq)) return false;
    relay = Evict(seq);
  }
  if (relay) end_relay_(*relay);
  return true;
}

void LocalNamePlaces::Registered(std::uint64_t seq, std::uint64_t relay) {
  {
    std::lock_guard lock(mu_);
    if (auto it = places_.find(seq); it != places_.end()) {
      it->second.relay = relay;
      return;
    }
    // made way for a newer session before its relay was registered: it ends now
    if (ended_.erase(seq) == 0) return;
  }
  end_relay_(relay);
}

void LocalNamePlaces::Release(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  Evict(seq);
  // the relay is gone: no mark of an end waits for it
  ended_.erase(seq);
}

std::size_t LocalNamePlaces::Count(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? 0 : it->second.size();
}

}  // namespace tarn::service
