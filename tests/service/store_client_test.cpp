// The instance's store client against redis-server on loopback: up and down
// as the store comes and goes (killed, stopped, behind TLS with the right or
// a wrong CA), commands that fail by their deadline or at once while down,
// each failure counted by its kind, the subscription renewed after the
// store's return, and a stop that ends every task.
#include "service/fleet/store_client.hpp"
#include "fleet_test_support.hpp"
#include "support/redis_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <string>
#include <vector>

namespace tarn::service::fleet {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RunToEnd;
using test::RunUntil;

// The client's up and down changes, in order, and its lines.
struct Watcher {
  std::vector<bool> states;
  test::LineLog log;
  std::vector<std::pair<std::string, std::string>> heard;

  StoreClientOptions Options(const std::string& url) {
    StoreClientOptions o;
    o.address = AddressOf(url);
    o.connect_timeout = 300ms;
    o.backoff_first = 20ms;
    o.backoff_last = 200ms;
    o.on_state = [this](bool up) { states.push_back(up); };
    o.on_message = [this](std::string_view c, std::string_view p) { heard.emplace_back(c, p); };
    o.line = log.Sink();
    return o;
  }
  bool Is(bool up) const { return !states.empty() && states.back() == up; }
};

// Stops the client and runs its context until no work is left: true when that came well within the limit.
bool StopAndDrain(StoreClient& client, asio::io_context& ioc) {
  client.Stop();
  const auto start = StoreClock::now();
  ioc.restart();
  ioc.run_for(10s);
  return StoreClock::now() - start < 3s;
}

TEST(StoreClient, RenewsTheSubscriptionWhenTheStoreComesBackAndFailsAtOnceWhileDown) {
  ASSERT_TRUE(kSigpipeIgnored);
  test::RedisServer redis;
  asio::io_context ioc;
  Watcher w;
  auto options = w.Options(redis.Url());
  options.channels = {"fleet:bans"};
  StoreClient client(ioc.get_executor(), options);
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(true); }));
  EXPECT_TRUE(client.Up());
  const auto published = RunToEnd(ioc, client.Command({"PUBLISH", "fleet:bans", "one"}, In(5s)));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->integer, 1);
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.heard.size() == 1; }));

  redis.Kill();
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(false); }));
  EXPECT_FALSE(client.Up());
  // down: the command fails now, long before its deadline, without waiting for a reconnect
  const auto start = StoreClock::now();
  const auto down = RunToEnd(ioc, client.Command({"GET", "x"}, In(10s)));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->text, "the store is down");
  EXPECT_TRUE(down->failed());
  EXPECT_LT(StoreClock::now() - start, 1s);
  // reconnects fail the same way many times over, and say so once
  const std::string refused =
      "store " + redis.Url() + ": dial tcp 127.0.0.1:" + std::to_string(redis.port()) + ": connect: connection refused";
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.log.Count(refused) == 1; }));

  redis.Restart();
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(true); }));
  const auto again = RunToEnd(ioc, client.Command({"PUBLISH", "fleet:bans", "two"}, In(5s)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->integer, 1) << "the subscriber connection has subscribed again before the client is up";
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.heard.size() == 2; }));
  EXPECT_EQ(w.heard, (std::vector<std::pair<std::string, std::string>>{{"fleet:bans", "one"}, {"fleet:bans", "two"}}));
  EXPECT_EQ(w.states, (std::vector<bool>{true, false, true}));

  const std::string ended = "store " + redis.Url() + ": the connection ended: the store closed the connection";
  const std::string sub_ended =
      "store " + redis.Url() + " (subscriber): the connection ended: the store closed the connection";
  EXPECT_EQ(w.log.Count(ended), 1u);
  EXPECT_EQ(w.log.Count(sub_ended), 1u);
  EXPECT_EQ(w.log.Count(refused), 1u);
  EXPECT_EQ(w.log.Count("store " + redis.Url() + ": up"), 1u);
  EXPECT_EQ(w.log.Lines().size(), 4u);
  EXPECT_TRUE(StopAndDrain(client, ioc));
}

TEST(StoreClient, AStoppedStoreFailsCommandsByTheirDeadlineAndTheClientComesBackAfterIt) {
  test::RedisServer redis;
  asio::io_context ioc;
  Watcher w;
  StoreClient client(ioc.get_executor(), w.Options(redis.Url()));
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(true); }));
  ASSERT_TRUE(RunToEnd(ioc, client.Command({"SET", "k", "v"}, In(5s)))->ok());

  const StoreTotals before = ReadStoreCounters();
  redis.Pause();
  const auto start = StoreClock::now();
  const auto late = RunToEnd(ioc, client.Command({"GET", "k"}, In(50ms)));
  const auto took = StoreClock::now() - start;
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text, "no reply by the deadline");
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(false); }));
  EXPECT_EQ(w.log.Count("store " + redis.Url() + ": the connection ended: no reply by the deadline"), 1u);
  // the kernel still accepts for the stopped server: reconnects fail by their own deadline
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.log.Lines().size() >= 2; }));
  EXPECT_EQ(w.log.Lines()[1], "store " + redis.Url() + ": no reply by the deadline");
  // the open connection's late reply is a timeout, and so is its end a second later; a reconnect's
  // late PING, a connection that did not open
  const StoreTotals down = CountedSince(before);
  EXPECT_EQ(down.Errors(StoreError::kTimeout), 2u);
  EXPECT_GE(down.Errors(StoreError::kConnect), 1u);
  for (const StoreError none : {StoreError::kProtocol, StoreError::kClosed, StoreError::kErrorReply})
    EXPECT_EQ(down.Errors(none), 0u) << StoreErrorLabel(none);

  redis.Resume();
  ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(true); }));
  const auto back = RunToEnd(ioc, client.Command({"GET", "k"}, In(5s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "v");
  EXPECT_EQ(w.states, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(StopAndDrain(client, ioc));
}

TEST(StoreClient, OverTlsTrustsOnlyTheGivenCa) {
  test::RedisServer redis({.password = {}, .user = {}, .tls = true});
  test::TestCa other("another CA");
  struct Case {
    const char* name;
    std::string url;
    std::string ca_pem;
    bool up;
  };
  const Case cases[] = {
      {"right_ca", redis.Url(), redis.CaPem(), true},
      // a host name is looked up, then sent and checked against the certificate's names
      {"right_ca_by_name", "rediss://localhost:" + std::to_string(redis.port()), redis.CaPem(), true},
      {"wrong_ca", redis.Url(), other.CertificatePem(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Watcher w;
    auto ctx = test::ClientContextTrusting(c.ca_pem);
    auto options = w.Options(c.url);
    options.tls_context = ctx.get();
    StoreClient client(ioc.get_executor(), options);
    if (c.up) {
      ASSERT_TRUE(RunUntil(ioc, [&] { return w.Is(true); }));
      ASSERT_TRUE(RunToEnd(ioc, client.Command({"SET", "over", "tls"}, In(5s)))->ok());
      EXPECT_EQ(RunToEnd(ioc, client.Command({"GET", "over"}, In(5s)))->text, "tls");
      EXPECT_TRUE(w.log.Lines().empty());
    } else {
      ASSERT_TRUE(RunUntil(ioc, [&] { return !w.log.Lines().empty(); }));
      EXPECT_EQ(w.log.Lines().front(),
                "store " + redis.Url() + ": tls handshake: certificate verify failed (SSL routines)");
      EXPECT_FALSE(client.Up());
      EXPECT_TRUE(w.states.empty());
      EXPECT_EQ(RunToEnd(ioc, client.Command({"GET", "over"}, In(5s)), 1s)->text, "the store is down");
    }
    EXPECT_TRUE(StopAndDrain(client, ioc)) << "a task outlived Stop()";
  }
}

TEST(StoreClient, StopEndsEveryTaskWhetherUpOrReconnecting) {
  test::RedisServer redis;
  std::uint16_t refusing = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    refusing = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string url;
    bool up;
  };
  const Case cases[] = {{"up", redis.Url(), true},
                        {"reconnecting", "redis://127.0.0.1:" + std::to_string(refusing), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Watcher w;
    auto options = w.Options(c.url);
    options.channels = {"fleet:kicks"};
    // a long wait between attempts, which Stop() must cut short
    options.backoff_first = 5s;
    options.backoff_last = 5s;
    StoreClient client(ioc.get_executor(), options);
    ASSERT_TRUE(RunUntil(ioc, [&] { return c.up ? w.Is(true) : !w.log.Lines().empty(); }));
    EXPECT_TRUE(StopAndDrain(client, ioc)) << "a task outlived Stop()";
    EXPECT_FALSE(client.Up());
    EXPECT_EQ(w.states, c.up ? std::vector<bool>{true} : std::vector<bool>{}) << "no callback after Stop()";
    ioc.restart();
    EXPECT_EQ(RunToEnd(ioc, client.Command({"PING"}, In(5s)), 1s)->text, "the store client has stopped");
  }
}

}  // namespace
}  // namespace tarn::service::fleet
