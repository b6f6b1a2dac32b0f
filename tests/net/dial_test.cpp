// The dial. Its name lookups: a lookup that never answers fails its own dial
// at the dial's limit and holds up no other dial; address literals need none
// (the lookup pool is the test's own: one name stands for a DNS server that
// never answers, the rest go to the system's resolver, localhost only). Its
// check: one lookup, each address checked, only a checked address connected
// to; a target with no allowed address is not dialled at all.
#include "net/dial.hpp"

#include "support/raw_socket.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// The test's resolver: "slow.example" hangs until released, "missing.example"
// does not exist, every other name goes to the system's resolver.
class StandInResolver {
 public:
  LookupResult operator()(const std::string& host, const std::string& port) {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(host);
    }
    if (host == "slow.example") {
      std::unique_lock lock(mu_);
      released_.wait(lock, [this] { return release_; });
      return {asio::error::host_not_found, {}};
    }
    if (host == "missing.example") return {asio::error::host_not_found, {}};
    return SystemLookup(host, port);
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
  }

  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<std::string> asked_;
};

class DialLookup : public ::testing::Test {
 protected:
  // The pool's threads must be able to end before it joins them.
  void TearDown() override { resolver_.Release(); }

  NameLookups& Pool(std::size_t threads) {
    pool_.emplace(threads, [this](const std::string& h, const std::string& p) { return resolver_(h, p); });
    return *pool_;
  }

  struct Outcome {
    std::optional<DialResult> result;
    Clock::duration took{};
  };

  // Starts a dial on ctx after `delay`; its outcome lands in `out`.
  static void DialLater(asio::io_context& ctx, NameLookups& pool, std::string address, std::chrono::milliseconds limit,
                        std::chrono::milliseconds delay, Outcome& out) {
    asio::co_spawn(
        ctx,
        [&pool, address, limit, delay, &out]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, delay);
          co_await t.async_wait(asio::use_awaitable);
          const auto start = Clock::now();
          out.result = co_await Dial(address, limit, {}, pool);
          out.took = Clock::now() - start;
        },
        asio::detached);
  }

  StandInResolver resolver_;
  std::optional<NameLookups> pool_;
};

TEST_F(DialLookup, HangingLookupFailsItsDialAtTheLimitAndHoldsUpNoOther) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor vnc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string local = "localhost:" + std::to_string(vnc.local_endpoint().port());
  NameLookups& pool = Pool(8);

  std::vector<Outcome> slow(3);
  for (auto& o : slow) DialLater(ctx, pool, "slow.example:5900", 300ms, 0ms, o);
  Outcome fast;
  DialLater(ctx, pool, local, 5s, 50ms, fast);
  ctx.run_for(5s);

  ASSERT_TRUE(fast.result);
  EXPECT_FALSE(fast.result->err) << fast.result->err.text();
  EXPECT_TRUE(fast.result->conn);
  for (const Outcome& o : slow) {
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->err.text(), "dial tcp slow.example:5900: i/o timeout");
    EXPECT_GE(o.took, 290ms);
    EXPECT_LT(o.took, 1s);
    // The other viewer's dial never waited behind the hanging lookups.
    EXPECT_LT(fast.took, o.took);
  }
}

TEST_F(DialLookup, LookupStillQueuedWhenItsDialGivesUpIsNeverRun) {
  asio::io_context ctx;
  // One thread, held by the hanging lookup: the second lookup queues.
  NameLookups& pool = Pool(1);
  Outcome hung;
  Outcome queued;
  DialLater(ctx, pool, "slow.example:5900", 1000ms, 0ms, hung);
  DialLater(ctx, pool, "queued.example:5900", 250ms, 10ms, queued);
  ctx.run_for(5s);
  ASSERT_TRUE(queued.result);
  EXPECT_EQ(queued.result->err.text(), "dial tcp queued.example:5900: i/o timeout");
  // at its own limit, long before the hung dial's (100 ms of room were missed under load)
  EXPECT_LT(queued.took, 750ms);
  ASSERT_TRUE(hung.result);

  resolver_.Release();
  pool_.reset();  // joins the thread once it has gone through the queue
  EXPECT_EQ(resolver_.Asked(), std::vector<std::string>{"slow.example"});
}

TEST_F(DialLookup, AddressLiteralsNeedNoLookup) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor v4(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port4 = std::to_string(v4.local_endpoint().port());
  std::optional<asio::ip::tcp::acceptor> v6;
  boost::system::error_code ec;
  v6.emplace(ctx);
  v6->open(asio::ip::tcp::v6(), ec);
  if (!ec) v6->bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);

  struct Case {
    std::string address;
    std::string err_prefix;  // "" for a connection
  };
  std::vector<Case> cases{
      {"127.0.0.1:" + port4, ""},
      {"missing.example:1", "dial tcp missing.example:1: "},
  };
  if (!ec) cases.push_back({"[::1]:" + std::to_string(v6->local_endpoint().port()), ""});
  NameLookups& pool = Pool(2);
  std::vector<Outcome> out(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) DialLater(ctx, pool, cases[i].address, 2s, 0ms, out[i]);
  ctx.run_for(3s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(out[i].result) << cases[i].address;
    if (cases[i].err_prefix.empty()) {
      EXPECT_FALSE(out[i].result->err) << out[i].result->err.text();
    } else {
      EXPECT_EQ(out[i].result->err.text().rfind(cases[i].err_prefix, 0), 0u) << out[i].result->err.text();
    }
  }
  // Only the name went to the resolver.
  EXPECT_EQ(resolver_.Asked(), std::vector<std::string>{"missing.example"});
}

struct Checked {
  std::string host;
  std::string address;
  std::uint16_t port;
};

// The dial runs on the test's own context, which must outlive the socket it gives.
DialResult DialOnce(asio::io_context& ctx, std::string target, const AddressCheck& check, NameLookups& lookups) {
  ctx.restart();
  std::optional<DialResult> out;
  asio::co_spawn(ctx, Dial(target, 3s, check, lookups), [&](std::exception_ptr e, DialResult r) {
    if (!e) out.emplace(std::move(r));
  });
  ctx.run();
  return std::move(*out);
}

TEST(DialCheck, ConnectsOnlyToACheckedAddressOfOneLookup) {
  asio::io_context ctx;
  test::Listener vnc;  // on 127.0.0.1
  const std::uint16_t port = vnc.port();
  // the stand-in resolver answers a denied address first, then an allowed one
  std::atomic<int> lookups_made{0};
  NameLookups lookups(2, [&](const std::string&, const std::string&) {
    lookups_made.fetch_add(1);
    LookupResult r;
    r.endpoints = {{asio::ip::make_address("127.0.0.2"), port}, {asio::ip::make_address("127.0.0.1"), port}};
    return r;
  });
  std::mutex mu;
  std::vector<Checked> asked;
  auto only_127_0_0_1 = [&](std::string_view host, const asio::ip::address& a, std::uint16_t p) {
    std::lock_guard lk(mu);
    asked.push_back({std::string(host), a.to_string(), p});
    return a == asio::ip::make_address("127.0.0.1");
  };

  DialResult d = DialOnce(ctx, fmt::format("two.example:{}", port), only_127_0_0_1, lookups);
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_FALSE(d.denied);
  ASSERT_TRUE(d.conn);
  EXPECT_EQ(d.conn->socket().remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(vnc.Accept(1000ms));
  EXPECT_EQ(lookups_made.load(), 1) << "a name is looked up once";
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].host, "two.example");
  EXPECT_EQ(asked[0].address, "127.0.0.2");
  EXPECT_EQ(asked[1].address, "127.0.0.1");
  EXPECT_EQ(asked[1].port, port);
}

TEST(DialCheck, NoAllowedAddressDialsNothing) {
  asio::io_context ctx;
  test::Listener vnc;
  const std::uint16_t port = vnc.port();
  NameLookups lookups(2);  // the system's resolver: the bypass forms are its to read
  auto deny_loopback = [](std::string_view, const asio::ip::address& a, std::uint16_t) {
    const bool mapped = a.is_v6() && a.to_v6().is_v4_mapped();
    return !(mapped ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback() : a.is_loopback());
  };
  for (const std::string host : {"127.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "[::ffff:127.0.0.1]", "localhost"}) {
    const std::string target = fmt::format("{}:{}", host, port);
    DialResult d = DialOnce(ctx, target, deny_loopback, lookups);
    EXPECT_TRUE(d.denied) << target;
    EXPECT_FALSE(d.conn) << target;
    EXPECT_EQ(d.err.text(), fmt::format("target {} is not allowed", target));
  }
  // port 0 and an empty port: no rule passes them, so nothing is dialled either
  auto allow_nonzero_port = [](std::string_view, const asio::ip::address&, std::uint16_t p) { return p != 0; };
  for (const std::string target : {"127.0.0.1:0", "127.0.0.1:"}) {
    DialResult d = DialOnce(ctx, target, allow_nonzero_port, lookups);
    EXPECT_FALSE(d.conn) << target;
  }
  EXPECT_FALSE(vnc.Accept(200ms)) << "something was dialled";
}

TEST(DialCheck, AnAllowedAddressThatRefusesFailsAsTheBackendNamedIt) {
  asio::io_context ctx;
  std::uint16_t closed_port;
  {
    test::Listener gone;
    closed_port = gone.port();
  }
  NameLookups lookups(2);
  auto allow_all = [](std::string_view, const asio::ip::address&, std::uint16_t) { return true; };
  DialResult d = DialOnce(ctx, fmt::format("localhost:{}", closed_port), allow_all, lookups);
  EXPECT_FALSE(d.denied);
  EXPECT_EQ(d.err.text().rfind(fmt::format("dial tcp localhost:{}: connect: ", closed_port), 0), 0u) << d.err.text();
}

}  // namespace
}  // namespace tarn::net
