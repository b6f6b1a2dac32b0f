/*
 * Joins two endless loops, the relay events and the operators' calls around one strand and one
 * store connection. Relay events change the records on the strand first and send them to the store
 * after, so a republish can rebuild the store from memory. An end travels as JSON: the asker puts
 * it in a box and announces it, the other side takes it out, closes relays and adds to a counter,
 * and the asker polls that counter. Listing and ending read the relay registry instead of the
 * records, so they need not run on the strand. Start must come before the rest, as it sets the
 * store, the relays and the timers.
 */
#include "service/fleet/fleet_sessions.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <random>

namespace tarn::service::fleet {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Makes a timer wait return its error as a value, so a cancelled wait ends a loop through its test
// of ec and not through an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A sorted set: the member is an instance's name, the score the Unix millisecond at which its
// lease runs out.
constexpr std::string_view kInstances = "tarnbox:instances";
// an end left in a box, and the count of its closes, outlive any wait for them
constexpr std::chrono::milliseconds kEndKept{10'000};

// an instance's keys carry its name as a hash tag: under a cluster its records and their fresh copy share a slot
std::string SessionsKey(std::string_view instance) { return fmt::format("tarnbox:sessions:{{{}}}", instance); }
// A hash from a request's id to the JSON text of its end.
std::string BoxKey(std::string_view instance) { return fmt::format("tarnbox:box:{{{}}}", instance); }
// An integer per request, not per instance: those told of one request all add to the same key.
std::string ClosedKey(std::string_view request) { return fmt::format("tarnbox:closed:{}", request); }

// A command's words, taken by value: g++ 12 rejects a string literal bound to a reference (or in a
// braced list) inside a co_await expression, as it copies the array into the coroutine's frame.
template <class... Words>
std::vector<std::string> Cmd(Words... words) {
  return {std::string(std::move(words))...};
}

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Sixteen hex digits, zero padded, so 255 gives 00000000000000ff. The id names both the end's
// field in a box and the counter of its closes; a generator per thread needs no lock.
std::string RequestId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", random());
}

// Leaves out idle and byte counts, which change while a relay runs, so a record is made once at
// registration and stays valid until the close.
std::string Record(const relay::SessionView& s, std::string_view instance) {
  json::object o;
  o["id"] = s.id;
  o["instance"] = instance;
  o["name"] = s.name;
  o["client"] = s.client;
  o["target"] = s.target;
  o["started"] = UnixMillis(s.started);
  return json::serialize(o);
}

// A stored record as the listing shows it; nothing when it does not read (another
// program's key, or a version of ours that wrote otherwise).
std::optional<ListedSession> FromRecord(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return std::nullopt;
  auto str = [&](std::string_view k) -> const json::string* {
    const json::value* f = o->if_contains(k);
    return f ? f->if_string() : nullptr;
  };
  // The parser gives an integer as int64 when it fits and as uint64 when it is larger, so both
  // kinds are looked at. A value above INT64_MAX, a double such as 5.0, or text gives nothing.
  auto num = [&](std::string_view k) -> std::optional<std::int64_t> {
    const json::value* f = o->if_contains(k);
    if (f == nullptr) return std::nullopt;
    if (const auto* i = f->if_int64()) return *i;
    if (const auto* u = f->if_uint64(); u && *u <= std::uint64_t(INT64_MAX)) return std::int64_t(*u);
    return std::nullopt;
  };
  const auto id = num("id");
  const auto started = num("started");
  const auto *instance = str("instance"), *name = str("name"), *client = str("client"), *target = str("target");
  // One missing or mistyped field drops the whole record. A negative id must go before the cast
  // below, which would turn -1 into 18446744073709551615.
  if (!id || *id < 0 || !started || !instance || !name || !client || !target) return std::nullopt;
  ListedSession out;
  out.view.id = static_cast<std::uint64_t>(*id);
  out.view.name = std::string(*name);
  out.view.client = std::string(*client);
  out.view.target = std::string(*target);
  out.view.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(*started));
  out.instance = std::string(*instance);
  out.counted = false;
  return out;
}

// A filter field that is not set lets everything pass; when both are set, both must match.
bool Matches(const ListedSession& s, const SessionFilter& f) {
  return (!f.instance || s.instance == *f.instance) && (!f.name || s.view.name == *f.name);
}

}  // namespace

FleetSessions::FleetSessions(const asio::any_io_executor& ex, FleetOptions options)
    : strand_(asio::make_strand(ex)), options_(std::move(options)) {}

// The members are set before the loops are spawned, because RenewEvery uses store_ and both loops
// use their timers without a null test.
void FleetSessions::Start(std::shared_ptr<StoreClient> store, std::shared_ptr<relay::WebsocketVncProxyHandler> relays) {
  store_ = std::move(store);
  relays_ = std::move(relays);
  renew_timer_ = std::make_shared<asio::steady_timer>(strand_);
  box_timer_ = std::make_shared<asio::steady_timer>(strand_);
  asio::co_spawn(strand_, RenewEvery(), asio::detached);
  asio::co_spawn(strand_, CheckBoxEvery(), asio::detached);
}

// The flag is set before the cancel, for a timer that has already fired: its wait reports no
// error, and the flag alone ends the loop. A loop busy with the store has no wait to cancel, so it
// leaves after its next one.
void FleetSessions::Stop() {
  stopped_.store(true);
  asio::post(strand_, [self = shared_from_this()] {
    if (self->renew_timer_) self->renew_timer_->cancel();
    if (self->box_timer_) self->box_timer_->cancel();
  });
}

// The payload is just an instance's name; the ends stay in the box. A repeated message therefore
// finds the box already empty and does no harm.
void FleetSessions::OnMessage(std::string_view channel, std::string_view payload) {
  // only this instance's box is its business
  if (channel != kEndsChannel || payload != options_.instance || !store_) return;
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->EmptyBox(); }, asio::detached);
}

void FleetSessions::OnState(bool up) {
  if (!up || !store_) return;
  // what changed while the store was away is written again whole
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->Republish(); }, asio::detached);
}

// The record's text is made here, before the post, since the session is a reference that the
// posted work must not rely on.
void FleetSessions::Registered(const relay::SessionView& session) {
  asio::post(strand_, [self = shared_from_this(), record = Record(session, options_.instance), id = session.id] {
    // Kept even when the store is down, because Republish writes from this map once the store is
    // back.
    self->records_[id] = record;
    if (!self->store_ || !self->store_->Up()) return;
    asio::co_spawn(
        self->strand_,
        [self, id, record]() -> asio::awaitable<void> {
          // a lost write is made good by the next republish
          co_await self->store_->Command(Cmd("HSET", SessionsKey(self->options_.instance), std::to_string(id), record),
                                         self->Background());
        },
        asio::detached);
  });
}

void FleetSessions::Closed(const relay::RelayEnd& end) {
  asio::post(strand_, [self = shared_from_this(), id = end.id] {
    // The erase comes first in the test so that it happens with the store down too. An id without
    // a record sends nothing.
    if (self->records_.erase(id) == 0 || !self->store_ || !self->store_->Up()) return;
    asio::co_spawn(
        self->strand_,
        [self, id]() -> asio::awaitable<void> {
          co_await self->store_->Command(Cmd("HDEL", SessionsKey(self->options_.instance), std::to_string(id)),
                                         self->Background());
        },
        asio::detached);
  });
}

// With a lease of 30 s, a renewal at 0 s scores 30 s: the instance counts as live until then, and
// a renewal by another instance from 60 s on removes its entry.
asio::awaitable<void> FleetSessions::Renew() {
  const auto now = std::chrono::system_clock::now();
  const auto expires = UnixMillis(now + options_.lease);
  co_await store_->Command(Cmd("ZADD", std::string(kInstances), std::to_string(expires), options_.instance),
                           Background());
  // instances gone for a lease and more are forgotten by whoever renews next
  co_await store_->Command(Cmd("ZREMRANGEBYSCORE", std::string(kInstances), "-inf",
                               std::to_string(UnixMillis(now) - options_.lease.count())),
                           Background());
  // The expiry is on the whole hash, so one command renews all the records at once. A hash that
  // does not exist, with no relay open, is left as it is.
  co_await store_->Command(Cmd("PEXPIRE", SessionsKey(options_.instance), std::to_string(options_.lease.count())),
                           Background());
}

asio::awaitable<void> FleetSessions::Republish() {
  const std::string key = SessionsKey(options_.instance);
  // A copy, because Registered and Closed can change records_ on the strand during each co_await
  // below; the copy tells afterwards what changed.
  const std::map<std::uint64_t, std::string> written = records_;
  if (written.empty()) {
    // HSET needs at least one field, so having no records is written as the absence of the key.
    co_await store_->Command(Cmd("DEL", key), Background());
  } else {
    // written whole under another name, then put in place at once, so a lister
    // never sees the records half written (a transaction would take in the
    // other commands that share the connection)
    const std::string fresh = key + ":fresh";
    std::vector<std::string> set{"HSET", fresh};
    for (const auto& [id, record] : written) {
      set.push_back(std::to_string(id));
      set.push_back(record);
    }
    co_await store_->Command(std::move(set), Background());
    co_await store_->Command(Cmd("RENAME", fresh, key), Background());
  }
  // relays that opened or ended while that was under way
  std::vector<std::string> add{"HSET", key}, gone{"HDEL", key};
  // If 1 and 2 were written and records_ now holds 2 and 3, this adds 3 and the next loop removes
  // 1.
  for (const auto& [id, record] : records_)
    if (!written.contains(id)) add.insert(add.end(), {std::to_string(id), record});
  for (const auto& [id, record] : written)
    if (!records_.contains(id)) gone.push_back(std::to_string(id));
  // The first two words are the command and the key; more than two means there is something to add
  // or remove.
  if (add.size() > 2) co_await store_->Command(std::move(add), Background());
  if (gone.size() > 2) co_await store_->Command(std::move(gone), Background());
  // The renamed hash comes without an expiry, so the lease must be put on it here; otherwise it
  // would outlive a crash before the next renewal.
  co_await Renew();
  co_await CountSessions();
  co_await EmptyBox();
}

// A message, the timer and a republish can each start this while another run is waiting on the
// store, so the same end may be read twice; the HDEL below decides which run acts.
asio::awaitable<void> FleetSessions::EmptyBox() {
  if (!store_ || !store_->Up()) co_return;
  const std::string box = BoxKey(options_.instance);
  StoreReply ends = co_await store_->Command(Cmd("HGETALL", box), Background());
  if (ends.kind != StoreReply::Kind::kArray) co_return;
  // The reply is flat, field then value, hence the step of two and the check that a value follows.
  for (std::size_t i = 0; i + 1 < ends.elements.size(); i += 2) {
    const std::string request = ends.elements[i].text;
    // only the first to take an end out of the box acts on it
    StoreReply taken = co_await store_->Command(Cmd("HDEL", box, request), Background());
    if (taken.kind != StoreReply::Kind::kInteger || taken.integer != 1) continue;
    boost::system::error_code ec;
    const json::value v = json::parse(ends.elements[i + 1].text, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    // By now the end is out of the box, so an unreadable one is dropped without a count and its
    // asker waits until its time is up.
    if (o == nullptr) continue;
    std::size_t closed = 0;
    // An id sent as 7 is parsed back as int64 and takes the next branch; this one serves numbers
    // above INT64_MAX. The place is read in the same two ways.
    if (const json::value* id = o->if_contains("id"); id && id->is_uint64()) {
      closed = relays_->CloseSession(id->as_uint64()) ? 1 : 0;
    } else if (const json::value* id = o->if_contains("id"); id && id->is_int64() && id->as_int64() >= 0) {
      closed = relays_->CloseSession(static_cast<std::uint64_t>(id->as_int64())) ? 1 : 0;
    } else if (const json::value* place = o->if_contains("place"); place && place->is_uint64()) {
      closed = end_place_ && end_place_(place->as_uint64()) ? 1 : 0;
    } else if (const json::value* place = o->if_contains("place"); place && place->is_int64()) {
      closed =
          end_place_ && place->as_int64() >= 0 && end_place_(static_cast<std::uint64_t>(place->as_int64())) ? 1 : 0;
    } else if (const json::value* name = o->if_contains("name"); name && name->is_string()) {
      const json::value* before = o->if_contains("before");
      // An end without an integer time gets the latest time point there is.
      const auto at = before && before->is_int64()
                          ? std::chrono::system_clock::time_point(std::chrono::milliseconds(before->as_int64()))
                          : std::chrono::system_clock::time_point::max();
      closed = relays_->CloseSessionsNamed(std::string_view(name->as_string()), at);
    }
    // Added after the closing, so the asker never reads closes still to come. INCRBY starts an
    // absent key at 0 and lets instances sum up: 2 here and 1 elsewhere read as 3.
    co_await store_->Command(Cmd("INCRBY", ClosedKey(request), std::to_string(closed)), Background());
    co_await store_->Command(Cmd("PEXPIRE", ClosedKey(request), std::to_string(kEndKept.count())), Background());
  }
}

asio::awaitable<void> FleetSessions::CountSessions() {
  // as the listing counts them: this instance's own from here, the others' as the store holds them
  std::uint64_t seen = records_.size();
  const auto live = co_await LiveInstances();
  if (!live) co_return;
  for (const std::string& instance : *live) {
    if (instance == options_.instance) continue;
    // HLEN reads a count the store keeps: no record leaves the store
    StoreReply n = co_await store_->Command(Cmd("HLEN", SessionsKey(instance)), Background());
    // a count missing one instance is no count: the last whole one stays
    if (n.kind != StoreReply::Kind::kInteger) co_return;
    seen += static_cast<std::uint64_t>(std::max<long long>(n.integer, 0));
  }
  // Stored once at the end, so a reader on another thread never sees a partial sum.
  sessions_seen_.store(seen);
}

asio::awaitable<void> FleetSessions::RenewEvery() {
  for (;;) {
    if (store_->Up()) {
      co_await Renew();
      co_await CountSessions();
    }
    // A third of the lease, 10 s of 30 s, leaves room for another try before the lease runs out
    // when one renewal is lost.
    renew_timer_->expires_after(options_.lease / 3);
    auto [ec] = co_await renew_timer_->async_wait(use_tuple);
    if (ec || stopped_.load()) co_return;
  }
}

asio::awaitable<void> FleetSessions::CheckBoxEvery() {
  for (;;) {
    box_timer_->expires_after(options_.check_ends);
    auto [ec] = co_await box_timer_->async_wait(use_tuple);
    if (ec || stopped_.load()) co_return;
    // Needs no test of the connection here, as EmptyBox returns at once while the store is down.
    co_await EmptyBox();
  }
}

std::vector<ListedSession> FleetSessions::LocalList(const SessionFilter& filter) const {
  std::vector<ListedSession> out;
  for (relay::SessionView& s : relays_->Sessions()) {
    ListedSession l{std::move(s), options_.instance, true};
    if (Matches(l, filter)) out.push_back(std::move(l));
  }
  return out;
}

// The scores come from the other instances' clocks and are compared with this one's, so the clocks
// must agree to well within the lease. An empty list is an answer; nullopt means there was none.
asio::awaitable<std::optional<std::vector<std::string>>> FleetSessions::LiveInstances() {
  const auto now = UnixMillis(std::chrono::system_clock::now());
  StoreReply r = co_await store_->Command(Cmd("ZRANGEBYSCORE", std::string(kInstances), std::to_string(now), "+inf"),
                                          Background());
  if (r.kind != StoreReply::Kind::kArray) co_return std::nullopt;
  std::vector<std::string> out;
  for (const StoreReply& e : r.elements)
    if (e.is_text()) out.push_back(e.text);
  co_return out;
}

asio::awaitable<std::vector<ListedSession>> FleetSessions::List(SessionFilter filter) {
  // this instance's own relays with their counts; the others' as the store holds them
  std::vector<ListedSession> out = LocalList(filter);
  if (!store_ || !store_->Up()) co_return out;
  const auto live = co_await LiveInstances();
  if (!live) co_return out;
  for (const std::string& instance : *live) {
    // This instance's relays are already in the list from its registry, so reading its records too
    // would show them twice.
    if (instance == options_.instance || (filter.instance && *filter.instance != instance)) continue;
    StoreReply r = co_await store_->Command(Cmd("HVALS", SessionsKey(instance)), Background());
    // An instance that does not answer is left out and the rest still listed, unlike in
    // CountSessions, where one missing count voids the sum.
    if (r.kind != StoreReply::Kind::kArray) continue;
    for (const StoreReply& e : r.elements) {
      auto s = FromRecord(e.text);
      // The record must name the instance whose key it was under, because EndId later finds the
      // hash and the box by that name.
      if (s && s->instance == instance && Matches(*s, filter)) out.push_back(std::move(*s));
    }
  }
  co_return out;
}

// The end is stored before it is announced, or the other side could look into a box still empty.
// True means that the end is in the box, not that anything closed; a failed announcement is left
// to the periodic check.
asio::awaitable<bool> FleetSessions::Send(const std::string& instance, const std::string& request,
                                          const std::string& end) {
  const std::string box = BoxKey(instance);
  StoreReply put = co_await store_->Command(Cmd("HSET", box, request, end), Background());
  if (!put.ok()) co_return false;
  co_await store_->Command(Cmd("PEXPIRE", box, std::to_string(kEndKept.count())), Background());
  co_await store_->Command(Cmd("PUBLISH", std::string(kEndsChannel), instance), Background());
  co_return true;
}

void FleetSessions::SendPlaceEnd(const std::string& instance, std::uint64_t seq) {
  if (!store_) return;
  json::object end;
  end["place"] = seq;
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), instance, text = json::serialize(end)]() -> asio::awaitable<void> {
        // a lost end leaves the session running past the name's cap until its own end; the place is gone already
        const std::string request = RequestId();
        co_await self->Send(instance, request, text);
      },
      asio::detached);
}

// Returns fewer than expected when the time runs out first, and 0 at once when none are expected.
asio::awaitable<std::size_t> FleetSessions::WaitForCloses(const std::string& request, std::size_t expected) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + options_.end_wait;
  std::size_t closed = 0;
  while (closed < expected) {
    StoreReply r = co_await store_->Command(Cmd("GET", ClosedKey(request)), Background());
    // The key holds a running total, so it replaces the last reading and is not added to it.
    // Before the first answer the key is absent and closed stays as it was.
    if (r.is_text()) closed = static_cast<std::size_t>(std::strtoull(r.text.c_str(), nullptr, 10));
    // The time is tested after the read, so the counter is read at least once even with an
    // end_wait of zero.
    if (closed >= expected || std::chrono::steady_clock::now() >= until) break;
    timer.expires_after(20ms);
    co_await timer.async_wait(use_tuple);
  }
  co_return closed;
}

asio::awaitable<Ended> FleetSessions::EndId(std::string id) {
  // "<local id>@<instance>", as the listing gives it
  const auto at = id.find('@');
  // The split is at the first "@", as the local part is digits alone: "7@a@b" means relay 7 on
  // instance "a@b". A bare "7" passes here but is refused on the next line.
  const auto local = LocalId(std::string_view(id).substr(0, at == std::string::npos ? id.size() : at));
  if (!local || at == std::string::npos) co_return Ended{0, false};
  const std::string instance = id.substr(at + 1);
  if (instance == options_.instance) {
    const bool closed = relays_->CloseSession(*local);
    co_return Ended{closed ? 1u : 0u, closed};
  }
  if (!store_ || !store_->Up()) co_return Ended{0, false};
  // Asking for the record first tells an unknown id at once, without leaving an end and waiting
  // end_wait for it.
  StoreReply there =
      co_await store_->Command(Cmd("HEXISTS", SessionsKey(instance), std::to_string(*local)), Background());
  if (there.kind != StoreReply::Kind::kInteger || there.integer != 1) co_return Ended{0, false};
  const std::string request = RequestId();
  json::object end;
  end["id"] = *local;
  // The record was there, so the relay counts as found even though its end could not be left.
  if (!co_await Send(instance, request, json::serialize(end))) co_return Ended{0, true};
  co_return Ended{co_await WaitForCloses(request, 1), true};
}

asio::awaitable<Ended> FleetSessions::EndName(std::string name) {
  // Taken once, before any closing, so the local call and the ends sent elsewhere carry the same
  // moment, however late a box is emptied.
  const auto before = std::chrono::system_clock::now();
  std::size_t closed = relays_->CloseSessionsNamed(name, before);
  if (!store_ || !store_->Up()) co_return Ended{closed, true};
  // the other instances with relays of that name, told all before any answer is awaited
  SessionFilter filter;
  filter.name = name;
  std::size_t expected = 0;
  std::vector<std::string> told;
  const std::string request = RequestId();
  json::object end;
  end["name"] = name;
  end["before"] = UnixMillis(before);
  const std::string text = json::serialize(end);
  const auto live = co_await LiveInstances();
  if (!live) co_return Ended{closed, true};
  for (const std::string& instance : *live) {
    if (instance == options_.instance) continue;
    StoreReply r = co_await store_->Command(Cmd("HVALS", SessionsKey(instance)), Background());
    if (r.kind != StoreReply::Kind::kArray) continue;
    std::size_t there = 0;
    for (const StoreReply& e : r.elements)
      if (auto s = FromRecord(e.text); s && s->view.name == name) ++there;
    if (there == 0) continue;
    // Just the relays of instances whose box took the end are waited for; a failed send would
    // otherwise use up the whole wait.
    if (co_await Send(instance, request, text)) expected += there;
  }
  // With 2 closed here and records of 3 and 1 on two others, the wait is for 4 and the answer is 6
  // if all close in time.
  if (expected > 0) closed += co_await WaitForCloses(request, expected);
  co_return Ended{closed, true};
}

}  // namespace tarn::service::fleet
