// One connection to the store: against redis-server on loopback, commands
// from several threads pipelined and answered in order, signing in, the
// database chosen and a subscription's messages, each answered command's
// round trip counted; against fake stores, each way a store can fail a
// connection (garbage, closing, stalling, floods), which ends that
// connection alone with its reason, one line and one count of its kind.
#include "service/fleet/store_connection.hpp"
#include "fleet_test_support.hpp"
#include "support/fake_store.hpp"
#include "support/redis_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::service::fleet {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RunToEnd;
using test::RunUntil;

std::string Outcome(const StoreReply& r) {
  if (r.kind == StoreReply::Kind::kInteger) return std::to_string(r.integer);
  return r.failed() ? "failed: " + r.text : r.text;
}

StoreConnectionOptions Named(test::LineLog& log, std::string name = "fake") {
  StoreConnectionOptions o;
  o.name = std::move(name);
  o.line = log.Sink();
  return o;
}

struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int wrong = 0;
  std::string first_wrong;
};

// Caller `c`'s command `i`: its push must be the list's (i+1)th, and the echo its own mark.
asio::awaitable<void> PushAndEcho(std::shared_ptr<StoreConnection> conn, int c, int i, Tally& tally) {
  const std::string mark = std::to_string(c) + ":" + std::to_string(i);
  // the commands are made before the co_await: g++ 12 cannot build a braced list inside one
  std::vector<std::string> push{"RPUSH", "order:" + std::to_string(c), std::to_string(i)};
  std::vector<std::string> echo{"ECHO", mark};
  const StoreReply pushed = co_await conn->Command(std::move(push), In(10s));
  const StoreReply echoed = co_await conn->Command(std::move(echo), In(10s));
  std::lock_guard lock(tally.mu);
  if (pushed.kind != StoreReply::Kind::kInteger || pushed.integer != i + 1 || echoed.text != mark) {
    if (tally.wrong++ == 0) tally.first_wrong = mark + " got " + Outcome(pushed) + " and " + Outcome(echoed);
  }
  ++tally.done;
  tally.cv.notify_all();
}

TEST(StoreConnection, PipelinesCommandsFromSeveralThreadsAndMatchesRepliesInOrder) {
  ASSERT_TRUE(kSigpipeIgnored);
  test::RedisServer redis;
  test::LineLog log;
  asio::io_context ioc;
  const StoreTotals before = ReadStoreCounters();
  auto conn = StoreConnection::Create(ioc.get_executor(), AddressOf(redis.Url()), Named(log));
  ASSERT_EQ(RunToEnd(ioc, conn->Open(In(5s))), std::string());
  const auto set = RunToEnd(ioc, conn->Command({"SET", "greeting", std::string("hi\0there\r\n", 10)}, In(5s)));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->kind, StoreReply::Kind::kStatus);
  EXPECT_EQ(set->text, "OK");
  const auto get = RunToEnd(ioc, conn->Command({"GET", "greeting"}, In(5s)));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->kind, StoreReply::Kind::kString);
  EXPECT_EQ(get->text, std::string("hi\0there\r\n", 10));

  // four callers on strands of a two-thread pool, 250 commands each, all in flight at once
  constexpr int kCallers = 4;
  constexpr int kEach = 250;
  Tally tally;
  for (int c = 0; c < kCallers; ++c) {
    auto strand = asio::make_strand(ioc);
    // started in order on one strand, so each caller's pushes reach the store in that order
    asio::post(strand, [&tally, conn, strand, c] {
      for (int i = 0; i < kEach; ++i) asio::co_spawn(strand, PushAndEcho(conn, c, i, tally), asio::detached);
    });
  }
  std::vector<std::thread> pool;
  auto guard = asio::make_work_guard(ioc);
  ioc.restart();
  for (int t = 0; t < 2; ++t) pool.emplace_back([&] { ioc.run(); });
  const auto limit = StoreClock::now() + 20s;
  {
    std::unique_lock lock(tally.mu);
    tally.cv.wait_until(lock, limit, [&] { return tally.done == kCallers * kEach; });
  }
  guard.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  ioc.restart();
  ASSERT_EQ(tally.done, kCallers * kEach);
  EXPECT_EQ(tally.wrong, 0) << tally.first_wrong;

  const auto order = RunToEnd(ioc, conn->Command({"LRANGE", "order:3", "0", "-1"}, In(5s)));
  ASSERT_TRUE(order);
  ASSERT_EQ(order->kind, StoreReply::Kind::kArray);
  ASSERT_EQ(order->elements.size(), std::size_t{kEach});
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(order->elements[static_cast<std::size_t>(i)].text, std::to_string(i));
  // every round trip, whichever thread's slot counted it: the PING, SET, GET, the callers' and the LRANGE
  const StoreTotals counted = CountedSince(before);
  EXPECT_EQ(counted.seconds.count, std::uint64_t{3 + 2 * kCallers * kEach + 1});
  EXPECT_EQ(ErrorsText(counted), "");
  conn->Close();
  EXPECT_EQ(RunToEnd(ioc, conn->Closed()), std::string("closed"));
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST(StoreConnection, SignsInSelectsTheDatabaseAndRefusesAWrongPassword) {
  test::RedisServer redis({.password = "topsecret", .user = {"alice", "on", ">wonderland", "~*", "&*", "+@all"}});
  struct Case {
    const char* userinfo;
    const char* db;
    std::string open_error;  // empty: opens
    const char* whoami;
  };
  const Case cases[] = {
      {":topsecret@", "", "", "default"},
      {"alice:wonderland@", "/3", "", "alice"},
      {"alice:looking-glass@", "", "AUTH: WRONGPASS invalid username-password pair or user is disabled.", ""},
      {":wrong@", "", "AUTH: WRONGPASS invalid username-password pair or user is disabled.", ""},
      {"", "", "PING: NOAUTH Authentication required.", ""},
      {":topsecret@", "/16", "SELECT: ERR DB index is out of range", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.userinfo) + c.db);
    test::LineLog log;
    asio::io_context ioc;
    const StoreTotals before = ReadStoreCounters();
    auto conn = StoreConnection::Create(ioc.get_executor(), AddressOf(redis.Url(c.userinfo, c.db)), Named(log));
    const auto opened = RunToEnd(ioc, conn->Open(In(5s)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.open_error);
    // a refused sign-in counts once, as a connection that did not open, and not as an error reply too
    EXPECT_EQ(ErrorsText(CountedSince(before)), c.open_error.empty() ? "" : "connect=1");
    if (!c.open_error.empty()) {
      // refused: the connection is over and says so to every command
      const auto after = RunToEnd(ioc, conn->Command({"PING"}, In(5s)));
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->failed());
      EXPECT_EQ(after->text, c.open_error);
      EXPECT_TRUE(log.Lines().empty()) << "the caller reports a failed open, the connection writes no line";
      continue;
    }
    const auto who = RunToEnd(ioc, conn->Command({"ACL", "WHOAMI"}, In(5s)));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->text, c.whoami);
    const auto info = RunToEnd(ioc, conn->Command({"CLIENT", "INFO"}, In(5s)));
    ASSERT_TRUE(info);
    const std::string db = *c.db ? std::string(" db=") + (c.db + 1) + " " : " db=0 ";
    EXPECT_NE(info->text.find(db), std::string::npos) << info->text;
    conn->Close();
  }
}

TEST(StoreConnection, AnErrorReplyAndALateCommandAreCountedAndTheConnectionGoesOn) {
  test::RedisServer redis;
  test::LineLog log;
  asio::io_context ioc;
  const StoreTotals before = ReadStoreCounters();
  auto conn = StoreConnection::Create(ioc.get_executor(), AddressOf(redis.Url()), Named(log));
  ASSERT_EQ(RunToEnd(ioc, conn->Open(In(5s))), std::string());
  ASSERT_TRUE(RunToEnd(ioc, conn->Command({"SET", "n", "not a number"}, In(5s)))->ok());
  const auto refused = RunToEnd(ioc, conn->Command({"INCR", "n"}, In(5s)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, StoreReply::Kind::kError);
  // its deadline passed before it reached the connection: failed there, never sent
  const auto late = RunToEnd(ioc, conn->Command({"GET", "n"}, In(-1ms)));
  ASSERT_TRUE(late);
  EXPECT_EQ(Outcome(*late), "failed: no reply by the deadline");
  const auto after = RunToEnd(ioc, conn->Command({"GET", "n"}, In(5s)));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "not a number");

  const StoreTotals counted = CountedSince(before);
  EXPECT_EQ(ErrorsText(counted), "timeout=1 error_reply=1");
  // PING, SET, INCR and the last GET: the error line is an answer, the late GET none
  EXPECT_EQ(counted.seconds.count, 4u);
  EXPECT_GT(counted.seconds.sum, 0.0);
  // on loopback each within the histogram's last bound, a second
  EXPECT_EQ(counted.seconds.le.back(), 4u);
  EXPECT_TRUE(log.Lines().empty());
  // a close of our own is no failure
  conn->Close();
  EXPECT_EQ(RunToEnd(ioc, conn->Closed()), std::string("closed"));
  EXPECT_EQ(ErrorsText(CountedSince(before)), "timeout=1 error_reply=1");
}

TEST(StoreConnection, SubscriberDeliversEachMessageOfItsChannels) {
  test::RedisServer redis;
  test::LineLog log;
  asio::io_context ioc;
  auto sub = StoreConnection::Create(ioc.get_executor(), AddressOf(redis.Url()), Named(log, "sub"));
  auto pub = StoreConnection::Create(ioc.get_executor(), AddressOf(redis.Url()), Named(log, "pub"));
  ASSERT_EQ(RunToEnd(ioc, sub->Open(In(5s))), std::string());
  ASSERT_EQ(RunToEnd(ioc, pub->Open(In(5s))), std::string());
  std::vector<std::pair<std::string, std::string>> heard;
  const auto confirmed = RunToEnd(
      ioc,
      sub->Subscribe(
          {"bans", "kicks"},
          [&](std::string_view channel, std::string_view payload) { heard.emplace_back(channel, payload); }, In(5s)));
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(confirmed->kind, StoreReply::Kind::kArray);
  ASSERT_EQ(confirmed->elements.size(), 3u);
  EXPECT_EQ(confirmed->elements[1].text, "kicks");
  EXPECT_EQ(confirmed->elements[2].integer, 2);

  for (const auto& [channel, payload] : {std::pair<std::string, std::string>{"bans", "203.0.113.7"},
                                         {"other", "unheard"},
                                         {"kicks", std::string("s\0\r\n1", 5)}}) {
    const auto r = RunToEnd(ioc, pub->Command({"PUBLISH", channel, payload}, In(5s)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->integer, channel == "other" ? 0 : 1);
  }
  ASSERT_TRUE(RunUntil(ioc, [&] { return heard.size() >= 2; }));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"bans", "203.0.113.7"},
                                                                     {"kicks", std::string("s\0\r\n1", 5)}}));
  sub->Close();
  pub->Close();
  EXPECT_EQ(RunToEnd(ioc, sub->Closed()), std::string("closed"));
}

struct FaultCase {
  const char* name;
  test::FakeStore::Answer answer;  // to the first GET; the second gets no answer of its own
  std::string first;               // the first GET's value, or why it failed
  std::string second;
  std::string ended;       // why the connection ended
  std::string counted;     // the errors counted, as ErrorsText gives them
  std::uint64_t answered;  // round trips counted: the PING that opened, and the GETs answered
  std::chrono::milliseconds deadline = 5s;
  std::size_t max_reply_bytes = std::size_t{16} << 20;
};

// g++ 12 at -O3 takes the strings of this table's cases for uninitialized (they are not)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(StoreConnection, AFaultyStoreEndsTheConnectionWithItsReasonAndOneLine) {
  const std::string garbage = "a reply that does not parse: Protocol error, got \"?\" as reply type byte";
  const std::string deep = "a reply that does not parse: No support for nested multi bulk replies with depth > 7";
  const FaultCase cases[] = {
      {"garbage", {"?what\r\n"}, "failed: " + garbage, "failed: " + garbage, garbage, "protocol=1", 1},
      {"closes_mid_reply",
       {"$10\r\nabc", true},
       "failed: the store closed the connection in the middle of a reply",
       "failed: the store closed the connection in the middle of a reply",
       "the store closed the connection in the middle of a reply",
       "closed=1",
       1},
      {"closes_between_replies",
       {"$1\r\nx\r\n", true},
       "x",
       "failed: the store closed the connection",
       "the store closed the connection",
       "closed=1",
       2},
      {"resets",
       {"$1\r\nx\r\n", false, true},
       "x",
       "failed: read: connection reset by peer",
       "read: connection reset by peer",
       "closed=1",
       2},
      {"answers_more_than_asked", {"$1\r\nx\r\n$1\r\ny\r\n+z\r\n"}, "x", "y", "a reply to no command", "protocol=1", 3},
      {"announces_a_huge_array",
       {"*2000000000\r\n"},
       "failed: a reply that does not parse: an array of 2000000000 elements",
       "failed: a reply that does not parse: an array of 2000000000 elements",
       "a reply that does not parse: an array of 2000000000 elements",
       "protocol=1",
       1},
      {"nests_too_deep",
       {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"},
       "failed: " + deep,
       "failed: " + deep,
       deep,
       "protocol=1",
       1},
      {"floods_one_reply",
       {"$100000\r\n" + std::string(5000, 'x')},
       "failed: a reply over 1024 bytes",
       "failed: a reply over 1024 bytes",
       "a reply over 1024 bytes",
       "protocol=1",
       1,
       5s,
       1024},
      {"stalls",
       {""},
       "failed: no reply by the deadline",
       "failed: no reply by the deadline",
       "no reply by the deadline",
       // each command late, then the connection given up a second later
       "timeout=3",
       1,
       100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    test::FakeStore fake(ioc, [&](const std::vector<std::string>& command) -> test::FakeStore::Answer {
      if (command == std::vector<std::string>{"PING"}) return {"+PONG\r\n"};
      if (command == std::vector<std::string>{"GET", "a"}) return c.answer;
      return {};
    });
    test::LineLog log;
    auto options = Named(log);
    options.max_reply_bytes = c.max_reply_bytes;
    const StoreTotals before = ReadStoreCounters();
    auto conn = StoreConnection::Create(ioc.get_executor(),
                                        AddressOf("redis://127.0.0.1:" + std::to_string(fake.port())), options);
    ASSERT_EQ(RunToEnd(ioc, conn->Open(In(5s))), std::string());

    std::optional<StoreReply> first, second;
    const auto start = StoreClock::now();
    asio::co_spawn(ioc, conn->Command({"GET", "a"}, In(c.deadline)),
                   [&](std::exception_ptr, StoreReply r) { first = r; });
    asio::co_spawn(ioc, conn->Command({"GET", "b"}, In(c.deadline)),
                   [&](std::exception_ptr, StoreReply r) { second = r; });
    ASSERT_TRUE(RunUntil(ioc, [&] { return first && second; }));
    const auto took = StoreClock::now() - start;
    EXPECT_EQ(Outcome(*first), c.first);
    EXPECT_EQ(Outcome(*second), c.second);
    EXPECT_EQ(RunToEnd(ioc, conn->Closed()), c.ended);
    // the connection is over: a command now fails at once with the same reason
    const auto after = RunToEnd(ioc, conn->Command({"GET", "a"}, In(5s)), 1s);
    ASSERT_TRUE(after);
    EXPECT_EQ(Outcome(*after), "failed: " + c.ended);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"store fake: the connection ended: " + c.ended});
    // one end, one count of its kind; the commands it failed and the one refused after it add none
    const StoreTotals counted = CountedSince(before);
    EXPECT_EQ(ErrorsText(counted), c.counted);
    EXPECT_EQ(counted.seconds.count, c.answered);
    if (c.deadline < 5s) {
      EXPECT_GE(took, c.deadline);
      EXPECT_LT(took, c.deadline + 2s);
    }
  }
}
#pragma GCC diagnostic pop

TEST(StoreConnection, OpenFailsByItsDeadlineOrWithTheReason) {
  asio::io_context ioc;
  test::FakeStore mute(ioc, [](const std::vector<std::string>&) -> test::FakeStore::Answer { return {}; });
  test::FakeStore rude(ioc,
                       [](const std::vector<std::string>&) -> test::FakeStore::Answer { return {"-ERR go away\r\n"}; });
  // a port that was free a moment ago refuses
  std::uint16_t refusing = 0;
  {
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    refusing = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:" + std::to_string(mute.port()), "no reply by the deadline"},
      {"redis://127.0.0.1:" + std::to_string(rude.port()), "PING: ERR go away"},
      {"redis://127.0.0.1:" + std::to_string(refusing),
       "dial tcp 127.0.0.1:" + std::to_string(refusing) + ": connect: connection refused"},
      {"rediss://127.0.0.1:" + std::to_string(mute.port()), "rediss:// without a TLS context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    test::LineLog log;
    const StoreTotals before = ReadStoreCounters();
    auto conn = StoreConnection::Create(ioc.get_executor(), AddressOf(c.url), Named(log));
    const auto start = StoreClock::now();
    EXPECT_EQ(RunToEnd(ioc, conn->Open(In(200ms))), c.error);
    EXPECT_LT(StoreClock::now() - start, 2s);
    EXPECT_TRUE(log.Lines().empty());
    // a stalled or refused sign-in is a connection that did not open, whatever stopped it
    EXPECT_EQ(ErrorsText(CountedSince(before)), "connect=1");
  }
}

}  // namespace
}  // namespace tarn::service::fleet
