#include "service/fleet/fleet_places.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <vector>

namespace tarn::service::fleet {
namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each script's keys share one hash tag (the client, or the name), so that
// under a cluster a script's keys are on one slot. Every script reads the
// store's own clock.
constexpr std::string_view kNow = R"(local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)";

// KEYS: ban, relays, bucket. ARGV: asks the backend (0|1), max relays, rate per
// second, burst, lease in ms, member. Answers {0, held 0|1} or {1 relays |
// 2 rate | 3 banned, retry after in ms}.
constexpr std::string_view kAdmitClient = R"(local ban = redis.call('PTTL', KEYS[1])
if ban > 0 then return {3, ban} end
if ARGV[1] == '0' then return {0, 0} end
local max = tonumber(ARGV[2])
if max > 0 then
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  if redis.call('ZCARD', KEYS[2]) >= max then return {1, 1000} end
end
local rate = tonumber(ARGV[3])
if rate > 0 then
  local burst = tonumber(ARGV[4])
  local b = redis.call('HMGET', KEYS[3], 'tokens', 'at')
  local tokens = tonumber(b[1]) or burst
  local at = tonumber(b[2]) or now
  tokens = math.min(burst, tokens + math.max(0, now - at) * rate / 1000)
  if tokens < 1 then
    redis.call('HSET', KEYS[3], 'tokens', tostring(tokens), 'at', tostring(now))
    return {2, math.ceil((1 - tokens) * 1000 / rate)}
  end
  redis.call('HSET', KEYS[3], 'tokens', tostring(tokens - 1), 'at', tostring(now))
  redis.call('PEXPIRE', KEYS[3], math.ceil(burst * 1000 / rate) + 1000)
end
if max > 0 then
  local lease = tonumber(ARGV[5])
  redis.call('ZADD', KEYS[2], now + lease, ARGV[6])
  redis.call('PEXPIRE', KEYS[2], lease)
  return {0, 1}
end
return {0, 0}
)";

// KEYS: failures, ban. ARGV: failures that ban, window in ms, ban in ms.
// Answers 1 when this refusal started a ban.
constexpr std::string_view kRefused = R"(if redis.call('PTTL', KEYS[2]) > 0 then return 0 end
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
if n < tonumber(ARGV[1]) then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SET', KEYS[2], '1', 'PX', ARGV[3])
return 1
)";

// KEYS: the name's places (scored by when they expire) and their starts
// (scored by when they were taken). ARGV: max, replace (0|1), lease in ms, the
// place ("<instance>|<number>"). Answers {0, replaced places...} or {1} when full.
constexpr std::string_view kTakeName = R"(local gone = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now)
for _, m in ipairs(gone) do redis.call('ZREM', KEYS[2], m) end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
local max = tonumber(ARGV[1])
local out = {0}
local n = redis.call('ZCARD', KEYS[1])
if n >= max then
  if ARGV[2] == '0' then return {1} end
  local oldest = redis.call('ZRANGE', KEYS[2], 0, n - max)
  for _, m in ipairs(oldest) do
    redis.call('ZREM', KEYS[1], m)
    redis.call('ZREM', KEYS[2], m)
    out[#out + 1] = m
  end
end
local lease = tonumber(ARGV[3])
redis.call('ZADD', KEYS[1], now + lease, ARGV[4])
redis.call('ZADD', KEYS[2], now, ARGV[4])
redis.call('PEXPIRE', KEYS[1], lease)
redis.call('PEXPIRE', KEYS[2], lease)
return out
)";

// KEYS: a key of places, and for a name the key of their starts. ARGV: XX
// (renew those still there) or NX (write again those missing), lease in ms,
// members. A place written again starts now.
constexpr std::string_view kRewrite = R"(local lease = tonumber(ARGV[2])
for i = 3, #ARGV do
  local added = redis.call('ZADD', KEYS[1], ARGV[1], 'CH', now + lease, ARGV[i])
  if KEYS[2] and ARGV[1] == 'NX' and added == 1 then redis.call('ZADD', KEYS[2], 'NX', now, ARGV[i]) end
end
redis.call('PEXPIRE', KEYS[1], lease)
if KEYS[2] then redis.call('PEXPIRE', KEYS[2], lease) end
return 0
)";

std::string Script(std::string_view body) { return fmt::format("{}{}", kNow, body); }

std::string ClientKey(const asio::ip::address& client, std::string_view what) {
  return fmt::format("tarnbox:client:{{{}}}:{}", ClientText(client), what);
}
std::string NameKey(std::string_view name) { return fmt::format("tarnbox:name:{{{}}}", name); }
// A name's places are kept with the key of their starts beside them.
constexpr std::string_view kNamePrefix = "tarnbox:name:";
std::string StartsKey(std::string_view places) { return fmt::format("{}:started", places); }
bool IsNameKey(std::string_view key) { return key.starts_with(kNamePrefix); }

std::int64_t Millis(std::chrono::seconds s) { return std::chrono::milliseconds(s).count(); }

std::chrono::seconds RetrySeconds(long long ms) {
  return std::chrono::seconds(std::max<long long>(1, (ms + 999) / 1000));
}

struct Owner {
  std::string instance;
  std::uint64_t seq = 0;
};
// A name's member "<instance>|<number>": its instance and number.
std::optional<Owner> OwnerOf(std::string_view member) {
  const auto bar = member.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  Owner o;
  o.instance = std::string(member.substr(0, bar));
  const std::string_view digits = member.substr(bar + 1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    o.seq = o.seq * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return o;
}

}  // namespace

// One place held in the store: renewed while it lives, removed when it goes.
class FleetPlaces::Held {
 public:
  Held(std::weak_ptr<FleetPlaces> places, std::string key, std::string member)
      : places_(std::move(places)), key_(std::move(key)), member_(std::move(member)) {}
  ~Held() {
    if (auto p = places_.lock()) p->Drop(key_, member_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::weak_ptr<FleetPlaces> places_;
  std::string key_, member_;
};

namespace {

// A name's place in the fleet: the store's member and this instance's own record of it.
class FleetNamePlace final : public relay::SessionPlace {
 public:
  FleetNamePlace(std::shared_ptr<relay::SessionPlace> local, std::shared_ptr<void> held)
      : local_(std::move(local)), held_(std::move(held)) {}
  void Registered(std::uint64_t id) override { local_->Registered(id); }

 private:
  std::shared_ptr<relay::SessionPlace> local_;
  std::shared_ptr<void> held_;
};

}  // namespace

FleetPlaces::FleetPlaces(const asio::any_io_executor& ex, PlacesOptions options, std::shared_ptr<LocalNamePlaces> names)
    : strand_(asio::make_strand(ex)), options_(std::move(options)), names_(std::move(names)) {}

void FleetPlaces::Start(std::shared_ptr<StoreClient> store, SendEnd send_end) {
  store_ = std::move(store);
  send_end_ = std::move(send_end);
  renew_timer_ = std::make_shared<asio::steady_timer>(strand_);
  asio::co_spawn(strand_, RenewEvery(), asio::detached);
}

void FleetPlaces::Stop() {
  stopped_.store(true);
  asio::post(strand_, [self = shared_from_this()] {
    if (self->renew_timer_) self->renew_timer_->cancel();
  });
}

void FleetPlaces::OnState(bool up) {
  if (!up) return;
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->Rewrite(true); }, asio::detached);
}

std::string FleetPlaces::NextMember() {
  return fmt::format("{}|{}", options_.instance, next_.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::shared_ptr<void> FleetPlaces::Hold(std::string key, std::string member, bool unwritten) {
  {
    std::lock_guard lock(mu_);
    held_[key][member] = unwritten;
  }
  return std::make_shared<Held>(weak_from_this(), std::move(key), std::move(member));
}

void FleetPlaces::Drop(const std::string& key, const std::string& member) {
  {
    std::lock_guard lock(mu_);
    const auto it = held_.find(key);
    if (it == held_.end() || it->second.erase(member) == 0) return;
    if (it->second.empty()) held_.erase(it);
  }
  if (stopped_.load()) return;
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), key, member]() -> asio::awaitable<void> {
        // a lost removal frees the place at the lease's end
        std::vector<std::string> cmd{"ZREM", key, member};
        co_await self->store_->Command(std::move(cmd), self->Background());
        if (IsNameKey(key)) {
          std::vector<std::string> starts{"ZREM", StartsKey(key), member};
          co_await self->store_->Command(std::move(starts), self->Background());
        }
      },
      asio::detached);
}

asio::awaitable<ClientVerdict> FleetPlaces::AdmitClient(asio::ip::address client, bool asks_backend) {
  const ClientLimits& l = options_.clients;
  ClientVerdict out;
  if (l.exempt.Contains(client)) co_return out;
  const std::string member = NextMember();
  std::vector<std::string> cmd{"EVAL",
                               Script(kAdmitClient),
                               "3",
                               ClientKey(client, "ban"),
                               ClientKey(client, "relays"),
                               ClientKey(client, "bucket"),
                               asks_backend ? "1" : "0",
                               std::to_string(l.max_relays),
                               fmt::format("{}", l.admissions_per_second),
                               fmt::format("{}", l.admission_burst),
                               std::to_string(options_.lease.count()),
                               member};
  StoreReply r = co_await store_->Command(std::move(cmd), AdmissionDeadline());
  if (r.kind != StoreReply::Kind::kArray || r.elements.size() != 2 ||
      r.elements[0].kind != StoreReply::Kind::kInteger || r.elements[1].kind != StoreReply::Kind::kInteger) {
    // the store may yet take the place (a late reply): held and let go at once, so it is removed after it
    if (asks_backend && l.max_relays > 0) (void)Hold(ClientKey(client, "relays"), member);
    out.known = false;
    co_return out;
  }
  const long long code = r.elements[0].integer, value = r.elements[1].integer;
  switch (code) {
    case 0:
      if (value == 1) out.hold = Hold(ClientKey(client, "relays"), member);
      break;
    case 1:
      out.limited = Limited::kRelays;
      break;
    case 2:
      out.limited = Limited::kRate;
      break;
    default:
      out.limited = Limited::kBanned;
      break;
  }
  if (out.limited != Limited::kNone) out.retry_after = RetrySeconds(value);
  co_return out;
}

std::shared_ptr<void> FleetPlaces::HoldWhileDown(const asio::ip::address& client) {
  if (options_.clients.max_relays == 0 || options_.clients.exempt.Contains(client)) return nullptr;
  return Hold(ClientKey(client, "relays"), NextMember(), /*unwritten=*/true);
}

asio::awaitable<bool> FleetPlaces::Refused(asio::ip::address client) {
  const ClientLimits& l = options_.clients;
  if (l.ban_failures == 0 || l.exempt.Contains(client)) co_return false;
  std::vector<std::string> cmd{"EVAL",
                               Script(kRefused),
                               "2",
                               ClientKey(client, "failures"),
                               ClientKey(client, "ban"),
                               std::to_string(l.ban_failures),
                               std::to_string(Millis(l.ban_window)),
                               std::to_string(Millis(l.ban_length))};
  StoreReply r = co_await store_->Command(std::move(cmd), Background());
  co_return r.kind == StoreReply::Kind::kInteger&& r.integer == 1;
}

void FleetPlaces::Succeeded(const asio::ip::address& client) {
  const ClientLimits& l = options_.clients;
  if (l.ban_failures == 0 || l.exempt.Contains(client)) return;
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), key = ClientKey(client, "failures")]() -> asio::awaitable<void> {
        std::vector<std::string> cmd{"DEL", key};
        co_await self->store_->Command(std::move(cmd), self->Background());
      },
      asio::detached);
}

asio::awaitable<NameVerdict> FleetPlaces::Take(std::string name, std::uint32_t max, bool replace) {
  // this instance's own record first: its number names the place in the store
  LocalNamePlaces::Taken local = names_->TakeNow(name, max, replace, /*check=*/false);
  const std::string key = NameKey(name);
  const std::string member = fmt::format("{}|{}", options_.instance, local.seq);
  std::vector<std::string> cmd{"EVAL",
                               Script(kTakeName),
                               "2",
                               key,
                               StartsKey(key),
                               std::to_string(max),
                               replace ? "1" : "0",
                               std::to_string(options_.lease.count()),
                               member};
  StoreReply r = co_await store_->Command(std::move(cmd), AdmissionDeadline());
  const bool read =
      r.kind == StoreReply::Kind::kArray && !r.elements.empty() && r.elements[0].kind == StoreReply::Kind::kInteger;
  if (!read) {
    // the store may yet take the place (a late reply): held and let go at once, so it is removed after it
    (void)Hold(key, member);
    local.verdict.place.reset();
    // this instance's own places decide, or nobody does
    if (options_.closed_when_down) co_return NameVerdict{NameVerdict::Outcome::kUnknown, nullptr, 0};
    LocalNamePlaces::Taken mine = names_->TakeNow(name, max, replace);
    if (mine.verdict.outcome != NameVerdict::Outcome::kTaken) co_return mine.verdict;
    // held here, and written to the store on its return
    NameVerdict out = std::move(mine.verdict);
    out.place = std::make_shared<FleetNamePlace>(std::move(out.place),
                                                 Hold(key, fmt::format("{}|{}", options_.instance, mine.seq), true));
    co_return out;
  }
  if (r.elements[0].integer == 1) {
    local.verdict.place.reset();
    co_return NameVerdict{NameVerdict::Outcome::kFull, nullptr, 0};
  }
  NameVerdict out;
  for (std::size_t i = 1; i < r.elements.size(); ++i) {
    const auto owner = OwnerOf(r.elements[i].text);
    if (!owner) continue;
    ++out.replaced;
    if (owner->instance == options_.instance) {
      names_->End(owner->seq);
    } else if (send_end_) {
      send_end_(owner->instance, owner->seq);
    }
  }
  out.place = std::make_shared<FleetNamePlace>(std::move(local.verdict.place), Hold(key, member));
  co_return out;
}

asio::awaitable<void> FleetPlaces::Rewrite(bool all) {
  std::map<std::string, std::map<std::string, bool>> held;
  {
    std::lock_guard lock(mu_);
    held = held_;
  }
  for (const auto& [key, members] : held) {
    // those the store has: renewed, or after its return written again when missing; the unwritten: written
    std::vector<std::string> renewed, written;
    for (const auto& [member, unwritten] : members) (unwritten || all ? written : renewed).push_back(member);
    for (const bool add : {false, true}) {
      std::vector<std::string>& batch = add ? written : renewed;
      if (batch.empty()) continue;
      if (stopped_.load() || !store_->Up()) co_return;
      std::vector<std::string> cmd{"EVAL", Script(kRewrite)};
      if (IsNameKey(key)) {
        cmd.insert(cmd.end(), {"2", key, StartsKey(key)});
      } else {
        cmd.insert(cmd.end(), {"1", key});
      }
      cmd.push_back(add ? "NX" : "XX");
      cmd.push_back(std::to_string(options_.lease.count()));
      cmd.insert(cmd.end(), batch.begin(), batch.end());
      const StoreReply r = co_await store_->Command(std::move(cmd), Background());
      if (!add || !r.ok()) continue;
      std::lock_guard lock(mu_);
      if (auto it = held_.find(key); it != held_.end())
        for (const std::string& m : batch)
          if (auto mt = it->second.find(m); mt != it->second.end()) mt->second = false;
    }
  }
}

asio::awaitable<void> FleetPlaces::RenewEvery() {
  for (;;) {
    renew_timer_->expires_after(options_.lease / 3);
    auto [ec] = co_await renew_timer_->async_wait(use_tuple);
    if (ec || stopped_.load()) co_return;
    if (store_->Up()) co_await Rewrite(false);
  }
}

}  // namespace tarn::service::fleet
