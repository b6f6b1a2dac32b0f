/*
 * Tracks a bounded number of clients, each with a token bucket, a count of open relays and a count
 * of refusals toward a ban. Entries live in a vector and are named by index, since growth may move
 * them; a hash map leads from key to index, and a linked list through the entries orders those
 * without relays by when they were last seen. Admit may give out a Hold that keeps a client's
 * place until it is destroyed. Refused and Ban queue the end of each ban they start, and EndedBans
 * takes the ends that have passed.
 */
#include "service/policy/client_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarn::service {

namespace ip = boost::asio::ip;
using Steady = std::chrono::steady_clock;

namespace {

// IPv4 as its mapped IPv6 form, IPv6 cut to its /64: one key per client.
using Key = std::array<std::uint8_t, 16>;

// Hosts whose IPv6 addresses differ only in the last 64 bits share one entry, and with it one
// bucket and one ban.
Key KeyOf(const ip::address& a) {
  const ip::address c = net::CanonicalAddress(a);
  if (c.is_v4()) return ip::make_address_v6(ip::v4_mapped, c.to_v4()).to_bytes();
  Key k = c.to_v6().to_bytes();
  std::fill(k.begin() + 8, k.end(), 0);
  return k;
}

// The mapped prefix tells IPv4 keys apart; the low half of the others was zeroed by KeyOf, so they
// are written as a /64.
std::string KeyText(const Key& k) {
  const ip::address_v6 a(k);
  if (a.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a).to_string();
  return a.to_string() + "/64";
}

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t hi, lo;
    // An IPv4 key has zeros in `hi` and an IPv6 one in `lo`, so both halves must enter the hash.
    // Copied with memcpy because a byte array need not be aligned for 64-bit reads.
    std::memcpy(&hi, k.data(), 8);
    std::memcpy(&lo, k.data() + 8, 8);
    std::uint64_t h = hi * 0x9e3779b97f4a7c15ull ^ (lo + 0x632be59bd9b4e019ull + (hi << 6) + (hi >> 2));
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xbf58476d1ce4e5b9ull);
  }
};

// Marks "no entry" in the list links and in Touch's result; not the same as Limited::kNone.
constexpr std::uint32_t kNone = ~std::uint32_t{0};

// Rounds up so that a client told to wait does not come back too early: 2.2 s gives 3, and 0 gives
// 1.
std::chrono::seconds CeilSeconds(Steady::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return std::max(s, std::chrono::seconds(1));
}

}  // namespace

// Shared by the table and its holds, so a hold that outlives the table can still return its place.
// `mu` guards the index, the entries, the list and the bans; the limits and the clock are set at
// construction and read without it.
struct ClientTable::State {
  struct Entry {
    Key key{};
    Steady::time_point refilled{};  // the bucket's last refill
    Steady::time_point window{};    // the first refusal counted
    Steady::time_point banned_until{};
    float tokens = 0;
    std::uint32_t relays = 0;
    std::uint32_t failures = 0;
    // Goes up whenever the slot is given to a client, so that Release can ignore a hold taken for
    // an earlier one.
    std::uint32_t generation = 0;
    std::uint32_t newer = kNone;  // toward the most recently seen
    std::uint32_t older = kNone;
  };
  struct BanEnd {
    Steady::time_point at;
    Key key;
  };

  ClientLimits limits;
  ClientTable::Clock clock;
  mutable std::mutex mu;
  std::unordered_map<Key, std::uint32_t, KeyHash> index;
  std::vector<Entry> entries;
  std::uint32_t newest = kNone;
  std::uint32_t oldest = kNone;
  // Bans all last `ban_length`, so appending keeps the ends in about the order they fall due.
  std::deque<BanEnd> bans;

  // A missing neighbour means the entry was at that end of the list, so `newest` or `oldest` moves
  // instead. The entry must be in the list: one already taken out has no neighbours, and both ends
  // would be set to kNone.
  void Unlink(std::uint32_t i) {
    Entry& e = entries[i];
    (e.newer == kNone ? newest : entries[e.newer].older) = e.older;
    (e.older == kNone ? oldest : entries[e.older].newer) = e.newer;
    e.newer = e.older = kNone;
  }
  void PushNewest(std::uint32_t i) {
    Entry& e = entries[i];
    e.older = newest;
    e.newer = kNone;
    if (newest != kNone) entries[newest].newer = i;
    newest = i;
    if (oldest == kNone) oldest = i;
  }

  // The client's entry, seen now: found and moved to the front, or made,
  // forgetting the least recently seen when the table is full. A client with
  // open relays is never forgotten (that would free its places): it stays out
  // of the recency list until its last relay ends. kNone when every entry
  // has open relays, and the newcomer cannot be tracked.
  std::uint32_t Touch(const Key& k, Steady::time_point now) {
    if (const auto it = index.find(k); it != index.end()) {
      if (entries[it->second].relays == 0) {
        Unlink(it->second);
        PushNewest(it->second);
      }
      return it->second;
    }
    std::uint32_t i;
    const std::size_t bound = std::max<std::size_t>(limits.max_tracked, 1);
    // With a bound of 50 the capacity asked for goes 16, 32, 50.
    if (entries.size() < bound) {
      // grows by doubling, but never past the bound
      if (entries.size() == entries.capacity())
        entries.reserve(std::min(bound, std::max<std::size_t>(16, 2 * entries.size())));
      i = static_cast<std::uint32_t>(entries.size());
      entries.emplace_back();
    } else {
      if (oldest == kNone) return kNone;
      i = oldest;
      Unlink(i);
      // Must come before the entry is reset below, which overwrites the key being erased.
      index.erase(entries[i].key);
    }
    Entry& e = entries[i];
    const std::uint32_t generation = e.generation + 1;
    e = Entry{};
    e.key = k;
    e.generation = generation;
    // A new client starts with a full bucket, so its first burst passes at once.
    e.tokens = static_cast<float>(limits.admission_burst);
    e.refilled = now;
    index.emplace(k, i);
    PushNewest(i);
    return i;
  }

  // The client's first open relay takes it out of the recency list.
  void Pin(std::uint32_t i) {
    if (entries[i].relays++ == 0) Unlink(i);
  }

  // Locks `mu` itself, so a live hold must not be destroyed or overwritten by code that already
  // has the lock.
  void Release(std::uint32_t slot, std::uint32_t generation) {
    std::lock_guard lock(mu);
    Entry& e = entries[slot];
    // its last relay ended: it may be forgotten again, as the most recently seen
    if (e.generation == generation && e.relays > 0 && --e.relays == 0) PushNewest(slot);
  }
};

ClientTable::ClientTable(ClientLimits limits, Clock clock) : state_(std::make_shared<State>()) {
  state_->limits = std::move(limits);
  state_->clock = std::move(clock);
}

// The move leaves the source without a state, which is what the destructor tests, so each place is
// given back once.
ClientTable::Hold::Hold(Hold&& o) noexcept : state_(std::move(o.state_)), slot_(o.slot_), generation_(o.generation_) {}

ClientTable::Hold& ClientTable::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    if (state_) state_->Release(slot_, generation_);
    state_ = std::move(o.state_);
    slot_ = o.slot_;
    generation_ = o.generation_;
  }
  return *this;
}

ClientTable::Hold::~Hold() {
  if (state_) state_->Release(slot_, generation_);
}

ClientTable::Verdict ClientTable::Admit(const ip::address& client, bool asks_backend) {
  State& s = *state_;
  const ClientLimits& l = s.limits;
  if (l.exempt.Contains(client)) return {};
  const auto now = s.clock();
  std::lock_guard lock(s.mu);
  const std::uint32_t i = s.Touch(KeyOf(client), now);
  if (i == kNone) return {};  // every tracked client has relays open: this one goes unlimited
  State::Entry& e = s.entries[i];
  if (now < e.banned_until) return {Limited::kBanned, CeilSeconds(e.banned_until - now), {}};
  // Returns before the bucket and the relay count are looked at, so such a request uses up
  // neither.
  if (!asks_backend) return {};
  // A limit of 0 means none. Nothing here tells when a relay will end, so the wait is a flat
  // second.
  if (l.max_relays > 0 && e.relays >= l.max_relays) return {Limited::kRelays, std::chrono::seconds(1), {}};
  if (l.admissions_per_second > 0) {
    // The bucket is refilled on demand. At 0.25 per second, 0.2 tokens become 0.45 after one
    // second; the missing 0.55 takes 2.2 s, so the client is told 3.
    const double elapsed = std::chrono::duration<double>(now - e.refilled).count();
    e.tokens = static_cast<float>(std::min(l.admission_burst, e.tokens + elapsed * l.admissions_per_second));
    // Moved on even if the request is then limited, as the elapsed time has already been credited
    // and must not count twice.
    e.refilled = now;
    if (e.tokens < 1) {
      const double wait = (1 - e.tokens) / l.admissions_per_second;
      return {Limited::kRate,
              CeilSeconds(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(wait))),
              {}};
    }
    e.tokens -= 1;
  }
  Verdict v;
  // Without a relay limit no hold is given, and the entry stays in the recency list.
  if (l.max_relays > 0) {
    s.Pin(i);
    v.hold.state_ = state_;
    v.hold.slot_ = i;
    v.hold.generation_ = e.generation;
  }
  return v;
}

std::optional<ClientTable::BanStart> ClientTable::Refused(const ip::address& client) {
  State& s = *state_;
  const ClientLimits& l = s.limits;
  if (l.ban_failures == 0 || l.exempt.Contains(client)) return std::nullopt;
  const auto now = s.clock();
  std::lock_guard lock(s.mu);
  const Key k = KeyOf(client);
  const std::uint32_t i = s.Touch(k, now);
  if (i == kNone) return std::nullopt;
  State::Entry& e = s.entries[i];
  // an answer to a request admitted before the ban began does not lengthen it
  if (now < e.banned_until) return std::nullopt;
  // The window starts at the first refusal and does not slide. With 3 failures in 60 s, refusals
  // at 0, 20 and 70 s start no ban: the last one opens a new window and counts as 1.
  if (e.failures == 0 || now - e.window >= l.ban_window) {
    e.window = now;
    e.failures = 0;
  }
  if (++e.failures < l.ban_failures) return std::nullopt;
  // Cleared so that refusals after the ban count from the start again.
  e.failures = 0;
  e.banned_until = now + l.ban_length;
  s.bans.push_back({e.banned_until, k});
  return BanStart{KeyText(k), l.ban_length, l.ban_failures};
}

bool ClientTable::Ban(const ip::address& client) {
  State& s = *state_;
  const ClientLimits& l = s.limits;
  if (l.ban_failures == 0 || l.exempt.Contains(client)) return false;
  const auto now = s.clock();
  std::lock_guard lock(s.mu);
  const Key k = KeyOf(client);
  const std::uint32_t i = s.Touch(k, now);
  if (i == kNone) return false;
  State::Entry& e = s.entries[i];
  // Leaves a running ban as it is; the false result keeps ClientGate from writing a second line.
  if (now < e.banned_until) return false;
  e.failures = 0;
  e.banned_until = now + l.ban_length;
  s.bans.push_back({e.banned_until, k});
  return true;
}

void ClientTable::Succeeded(const ip::address& client) {
  State& s = *state_;
  if (s.limits.ban_failures == 0) return;
  std::lock_guard lock(s.mu);
  // Looks up without Touch, so a success neither adds an entry nor evicts one. `window` can stay,
  // because a zero count reopens it at the next refusal.
  const auto it = s.index.find(KeyOf(client));
  if (it != s.index.end()) s.entries[it->second].failures = 0;
}

std::vector<std::string> ClientTable::EndedBans() {
  State& s = *state_;
  std::vector<std::string> out;
  const auto now = s.clock();
  std::lock_guard lock(s.mu);
  // Only reports: Admit goes by `banned_until`, so a late call delays the line and not the end of
  // the ban.
  while (!s.bans.empty() && s.bans.front().at <= now) {
    out.push_back(KeyText(s.bans.front().key));
    s.bans.pop_front();
  }
  return out;
}

std::size_t ClientTable::size() const {
  std::lock_guard lock(state_->mu);
  return state_->index.size();
}

const ClientLimits& ClientTable::limits() const { return state_->limits; }

std::string ClientText(const ip::address& client) { return KeyText(KeyOf(client)); }

}  // namespace tarn::service
