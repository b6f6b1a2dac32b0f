// The places of names and clients: one table of name cases run against this
// instance's own places and against the fleet's (redis-server on loopback),
// then what only the fleet does: a count shared by instances, an end sent to
// the instance whose session makes way, places freed by a lease when their
// instance vanished, the fail modes while the store is away, and 10 000
// admissions racing from three instances with no place taken twice.
#include "service/fleet/fleet_places.hpp"
#include "fleet_test_support.hpp"
#include "service/policy/name_places.hpp"
#include "support/redis_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::service::fleet {
namespace {
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using Outcome = NameVerdict::Outcome;
using test::RunToEnd;
using test::RunUntil;

// One instance's places: its context, its store client, the relays it was told to end and the ends it sent.
struct Node {
  asio::io_context ioc;
  test::LineLog log;
  std::shared_ptr<StoreClient> client;
  std::shared_ptr<LocalNamePlaces> names;
  std::shared_ptr<FleetPlaces> places;
  std::mutex mu;
  std::vector<std::uint64_t> ended;                         // relays of this instance ended
  std::vector<std::pair<std::string, std::uint64_t>> sent;  // ends left for other instances

  Node(const std::string& url, PlacesOptions options) {
    names = std::make_shared<LocalNamePlaces>([this](std::uint64_t relay) {
      std::lock_guard lock(mu);
      ended.push_back(relay);
    });
    places = std::make_shared<FleetPlaces>(ioc.get_executor(), std::move(options), names);
    StoreClientOptions o;
    o.address = AddressOf(url);
    o.connect_timeout = 300ms;
    o.backoff_first = 20ms;
    o.backoff_last = 100ms;
    o.line = log.Sink();
    o.on_state = [this](bool up) { places->OnState(up); };
    client = std::make_shared<StoreClient>(ioc.get_executor(), std::move(o));
    places->Start(client, [this](const std::string& instance, std::uint64_t seq) {
      std::lock_guard lock(mu);
      sent.emplace_back(instance, seq);
    });
    EXPECT_TRUE(RunUntil(ioc, [&] { return client->Up(); })) << "the store answers";
  }
  ~Node() { Stop(); }
  void Stop() {
    places->Stop();
    client->Stop();
    ioc.restart();
    ioc.run_for(200ms);
  }

  NameVerdict Take(const std::string& name, std::uint32_t max, bool replace) {
    return RunToEnd(ioc, places->Take(name, max, replace)).value_or(NameVerdict{Outcome::kUnknown, nullptr, 0});
  }
  ClientVerdict Admit(const ip::address& client_address, bool asks = true) {
    ClientVerdict none;
    none.known = false;
    return RunToEnd(ioc, places->AdmitClient(client_address, asks)).value_or(none);
  }
  bool Refused(const ip::address& a) { return RunToEnd(ioc, places->Refused(a)).value_or(false); }
  std::vector<std::uint64_t> Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  // Runs the context a while, so that removals sent in the background reach the store.
  void Settle() {
    RunUntil(
        ioc, [] { return false; }, 100ms);
  }
};

PlacesOptions Options(std::string instance, std::chrono::milliseconds lease = 30s) {
  PlacesOptions o;
  o.instance = std::move(instance);
  o.lease = lease;
  o.store_timeout = 2s;
  return o;
}

// The same questions of either kind of places.
class Places {
 public:
  virtual ~Places() = default;
  virtual NameVerdict Take(const std::string& name, std::uint32_t max, bool replace) = 0;
  virtual std::vector<std::uint64_t> Ended() = 0;
};

class Local final : public Places {
 public:
  Local() : names_(std::make_shared<LocalNamePlaces>([this](std::uint64_t relay) { ended_.push_back(relay); })) {}
  NameVerdict Take(const std::string& name, std::uint32_t max, bool replace) override {
    return RunToEnd(ioc_, names_->Take(name, max, replace)).value_or(NameVerdict{Outcome::kUnknown, nullptr, 0});
  }
  std::vector<std::uint64_t> Ended() override { return ended_; }

 private:
  asio::io_context ioc_;
  std::vector<std::uint64_t> ended_;
  std::shared_ptr<LocalNamePlaces> names_;
};

class Shared final : public Places {
 public:
  Shared() : node_(redis_.Url(), Options("a")) {}
  NameVerdict Take(const std::string& name, std::uint32_t max, bool replace) override {
    node_.Settle();
    return node_.Take(name, max, replace);
  }
  std::vector<std::uint64_t> Ended() override { return node_.Ended(); }

 private:
  test::RedisServer redis_;
  Node node_;
};

TEST(NamePlaces, BothKindsCountRefuseAndMakeWay) {
  ASSERT_TRUE(kSigpipeIgnored);
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<Places>()>>> kinds{
      {"this instance's", [] { return std::make_unique<Local>(); }},
      {"the fleet's", [] { return std::make_unique<Shared>(); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    {
      SCOPED_TRACE("refuse: a full name refuses, other names are apart, an ended session frees its place");
      auto p = make();
      NameVerdict a1 = p->Take("alice", 2, false), a2 = p->Take("alice", 2, false);
      ASSERT_EQ(a1.outcome, Outcome::kTaken);
      ASSERT_EQ(a2.outcome, Outcome::kTaken);
      EXPECT_EQ(p->Take("alice", 2, false).outcome, Outcome::kFull);
      EXPECT_EQ(p->Take("bob", 2, false).outcome, Outcome::kTaken);
      a1.place.reset();
      NameVerdict again = p->Take("alice", 2, false);
      EXPECT_EQ(again.outcome, Outcome::kTaken);
      EXPECT_EQ(p->Take("alice", 2, false).outcome, Outcome::kFull);
      EXPECT_TRUE(p->Ended().empty());
    }
    {
      SCOPED_TRACE("replace: the oldest session ends, and the newcomer takes its place");
      auto p = make();
      NameVerdict first = p->Take("alice", 2, true), second = p->Take("alice", 2, true);
      first.place->Registered(11);
      second.place->Registered(12);
      NameVerdict third = p->Take("alice", 2, true);
      ASSERT_EQ(third.outcome, Outcome::kTaken);
      EXPECT_EQ(third.replaced, 1u);
      EXPECT_EQ(p->Ended(), std::vector<std::uint64_t>{11});
      third.place->Registered(13);
      // the place made way at once: the next newcomer replaces the second, not the first again
      NameVerdict fourth = p->Take("alice", 2, true);
      EXPECT_EQ(fourth.replaced, 1u);
      EXPECT_EQ(p->Ended(), (std::vector<std::uint64_t>{11, 12}));
    }
    {
      SCOPED_TRACE("replace before the relay is registered: it ends once it is");
      auto p = make();
      NameVerdict first = p->Take("carol", 1, true);
      NameVerdict second = p->Take("carol", 1, true);
      EXPECT_EQ(second.replaced, 1u);
      EXPECT_TRUE(p->Ended().empty());
      first.place->Registered(21);
      second.place->Registered(22);
      EXPECT_EQ(p->Ended(), std::vector<std::uint64_t>{21});
    }
  }
}

TEST(FleetPlaces, InstancesShareOneCountAndAnEndGoesWhereTheSessionRuns) {
  test::RedisServer redis;
  Node a(redis.Url(), Options("a")), b(redis.Url(), Options("b"));
  NameVerdict on_a = a.Take("alice", 1, false);
  ASSERT_EQ(on_a.outcome, Outcome::kTaken);
  on_a.place->Registered(7);
  EXPECT_EQ(b.Take("alice", 1, false).outcome, Outcome::kFull);

  // b's newcomer replaces a's session: the end is left for a, the place is b's
  NameVerdict on_b = b.Take("alice", 1, true);
  ASSERT_EQ(on_b.outcome, Outcome::kTaken);
  EXPECT_EQ(on_b.replaced, 1u);
  {
    std::lock_guard lock(b.mu);
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].first, "a");
    // a acts on the end it was sent: its relay ends
    EXPECT_TRUE(a.places->EndPlace(b.sent[0].second));
  }
  EXPECT_EQ(a.Ended(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(a.Take("alice", 1, false).outcome, Outcome::kFull);

  // b's session ends: its place is free for a
  on_b.place.reset();
  b.Settle();
  EXPECT_EQ(a.Take("alice", 1, false).outcome, Outcome::kTaken);
}

TEST(FleetPlaces, AVanishedInstancesPlacesFreeWithinItsLease) {
  test::RedisServer redis;
  auto a = std::make_unique<Node>(redis.Url(), Options("a", 600ms));
  Node b(redis.Url(), Options("b", 600ms));
  NameVerdict held = a->Take("alice", 1, false);
  ASSERT_EQ(held.outcome, Outcome::kTaken);
  // a renews while it runs: past several leases its place still holds
  RunUntil(
      a->ioc, [] { return false; }, 1500ms);
  EXPECT_EQ(b.Take("alice", 1, false).outcome, Outcome::kFull);
  // a vanishes without a word (its place object never lets go in the store)
  a->client->Stop();
  const auto gone = StoreClock::now();
  bool free = false;
  while (!free && StoreClock::now() - gone < 5s) {
    NameVerdict v = b.Take("alice", 1, false);
    free = v.outcome == Outcome::kTaken;
    if (!free)
      RunUntil(
          b.ioc, [] { return false; }, 50ms);
  }
  EXPECT_TRUE(free);
  // within the lease; the margin is for a busy machine's slow answers
  EXPECT_LT(StoreClock::now() - gone, 600ms + 1s);
  held.place.reset();
  a.reset();
}

TEST(FleetPlaces, ClientsRelaysBucketAndBanAreTheFleets) {
  test::RedisServer redis;
  PlacesOptions o = Options("a");
  o.clients.max_relays = 2;
  o.clients.ban_failures = 3;
  o.clients.ban_window = 60s;
  o.clients.ban_length = 60s;
  o.clients.exempt = net::AddressRanges({net::ParseAddressRange("192.0.2.0/24").value()});
  PlacesOptions ob = o;
  ob.instance = "b";
  Node a(redis.Url(), o), b(redis.Url(), ob);
  const auto c = ip::make_address("198.51.100.7");

  {
    SCOPED_TRACE("relays: two in the fleet, whichever instance holds them");
    ClientVerdict one = a.Admit(c), two = b.Admit(c);
    ASSERT_TRUE(one.known && two.known);
    EXPECT_EQ(one.limited, Limited::kNone);
    EXPECT_EQ(two.limited, Limited::kNone);
    ClientVerdict three = a.Admit(c);
    EXPECT_EQ(three.limited, Limited::kRelays);
    EXPECT_EQ(three.retry_after, 1s);
    // a request that will not ask the backend meets the ban only
    EXPECT_EQ(a.Admit(c, false).limited, Limited::kNone);
    two.hold.reset();
    b.Settle();
    EXPECT_EQ(a.Admit(c).limited, Limited::kNone);
  }
  {
    SCOPED_TRACE("bans: refusals on either instance count, and both refuse the client");
    const auto d = ip::make_address("2001:db8:1:2::5");
    EXPECT_FALSE(a.Refused(d));
    EXPECT_FALSE(b.Refused(d));
    // a success forgets the refusals
    b.places->Succeeded(d);
    b.Settle();
    EXPECT_FALSE(a.Refused(d));
    EXPECT_FALSE(b.Refused(d));
    // the same /64
    EXPECT_TRUE(a.Refused(ip::make_address("2001:db8:1:2::9")));
    for (Node* n : {&a, &b}) {
      ClientVerdict v = n->Admit(d, false);
      EXPECT_EQ(v.limited, Limited::kBanned);
      EXPECT_GE(v.retry_after, 59s);
      EXPECT_LE(v.retry_after, 60s);
    }
    // a ban under way does not start again
    EXPECT_FALSE(b.Refused(d));
  }
  {
    SCOPED_TRACE("exempt clients are never counted");
    const auto e = ip::make_address("192.0.2.1");
    std::vector<ClientVerdict> held;
    for (int i = 0; i < 4; ++i) held.push_back(a.Admit(e));
    for (const auto& v : held) EXPECT_EQ(v.limited, Limited::kNone);
  }
}

TEST(FleetPlaces, TheBucketRefillsAtTheFleetsRate) {
  test::RedisServer redis;
  PlacesOptions o = Options("a");
  o.clients.admissions_per_second = 2;
  o.clients.admission_burst = 2;
  PlacesOptions ob = o;
  ob.instance = "b";
  Node a(redis.Url(), o), b(redis.Url(), ob);
  const auto c = ip::make_address("203.0.113.4");
  EXPECT_EQ(a.Admit(c).limited, Limited::kNone);
  EXPECT_EQ(b.Admit(c).limited, Limited::kNone);
  ClientVerdict third = a.Admit(c);
  EXPECT_EQ(third.limited, Limited::kRate);
  EXPECT_EQ(third.retry_after, 1s);
  // half a second gives one token back, wherever it is spent
  RunUntil(
      b.ioc, [] { return false; }, 600ms);
  EXPECT_EQ(b.Admit(c).limited, Limited::kNone);
  EXPECT_EQ(a.Admit(c).limited, Limited::kRate);
}

TEST(FleetPlaces, WhileTheStoreIsAwayTheModeDecidesAndItsPlacesReachItOnItsReturn) {
  test::RedisServer redis;
  // renewed every half second: what was taken meanwhile reaches the store at the next renewal
  PlacesOptions open = Options("a", 1500ms);
  open.store_timeout = 100ms;
  open.clients.max_relays = 3;
  PlacesOptions closed = open;
  closed.instance = "b";
  closed.closed_when_down = true;
  Node a(redis.Url(), open), b(redis.Url(), closed);
  const auto client = ip::make_address("198.51.100.1");
  redis.Pause();
  // open: this instance's own places count
  NameVerdict first = a.Take("alice", 1, false);
  EXPECT_EQ(first.outcome, Outcome::kTaken);
  EXPECT_EQ(a.Take("alice", 1, false).outcome, Outcome::kFull);
  // closed: nothing can be counted
  EXPECT_EQ(b.Take("alice", 1, false).outcome, Outcome::kUnknown);
  EXPECT_FALSE(a.Admit(client).known);
  std::shared_ptr<void> relay = a.places->HoldWhileDown(client);
  ASSERT_TRUE(relay);

  // back (the connection outlived the pause): what was taken meanwhile is in the store, and counts for every instance
  redis.Resume();
  // the live places: a take that came back too late may leave one behind until its lease runs out
  const auto count = [&](const std::string& key) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto r = RunToEnd(a.ioc, a.client->Command({"ZCOUNT", key, std::to_string(now), "+inf"}, In(2s)));
    return r && r->kind == StoreReply::Kind::kInteger ? r->integer : -1;
  };
  EXPECT_TRUE(RunUntil(
      a.ioc, [&] { return count("tarnbox:name:{alice}") == 1 && count("tarnbox:client:{198.51.100.1}:relays") == 1; }))
      << count("tarnbox:name:{alice}") << " " << count("tarnbox:client:{198.51.100.1}:relays");
  b.Settle();
  EXPECT_EQ(b.Take("alice", 1, false).outcome, Outcome::kFull);
}

// 10 000 admissions from three instances at once, each on a thread and a
// store connection of its own, against one client's relays and one name's
// sessions: exactly as many places as the limits allow, never one more.
TEST(FleetPlaces, RacingAdmissionsNeverTakeAPlaceTwice) {
  test::RedisServer redis;
  constexpr int kPerInstance = 3334;
  constexpr std::uint32_t kRelays = 5, kSessions = 3;
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* name : {"a", "b", "c"}) {
    PlacesOptions o = Options(name);
    o.store_timeout = 20s;
    o.clients.max_relays = kRelays;
    nodes.push_back(std::make_unique<Node>(redis.Url(), o));
  }
  const auto client = ip::make_address("198.51.100.200");
  std::atomic<int> relays{0}, sessions{0}, unknown{0}, answered{0};
  std::vector<std::shared_ptr<void>> kept;
  std::mutex kept_mu;
  std::vector<std::thread> threads;
  for (auto& n : nodes) {
    for (int i = 0; i < kPerInstance; ++i) {
      asio::co_spawn(
          n->ioc,
          [&, node = n.get(), i]() -> asio::awaitable<void> {
            std::shared_ptr<void> hold;
            std::shared_ptr<relay::SessionPlace> place;
            if (i % 2 == 0) {
              ClientVerdict v = co_await node->places->AdmitClient(client, true);
              if (!v.known) ++unknown;
              if (v.known && v.limited == Limited::kNone) ++relays;
              hold = std::move(v.hold);
            } else {
              NameVerdict v = co_await node->places->Take("alice", kSessions, false);
              if (v.outcome == Outcome::kUnknown) ++unknown;
              if (v.outcome == Outcome::kTaken) ++sessions;
              place = std::move(v.place);
            }
            // every place is kept to the end, so none is freed and taken again
            std::lock_guard lock(kept_mu);
            if (hold) kept.push_back(std::move(hold));
            if (place) kept.push_back(std::move(place));
            ++answered;
          },
          asio::detached);
    }
    threads.emplace_back([node = n.get(), &answered] {
      RunUntil(
          node->ioc, [&] { return answered.load() == 3 * kPerInstance; }, 60s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 3 * kPerInstance);
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_EQ(relays.load(), static_cast<int>(kRelays));
  EXPECT_EQ(sessions.load(), static_cast<int>(kSessions));
  kept.clear();
}

}  // namespace
}  // namespace tarn::service::fleet
