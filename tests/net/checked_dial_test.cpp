// The checked dial: one lookup, each address checked, only a checked address
// connected to; a target with no allowed address is not dialled at all.
#include "net/checked_dial.hpp"

#include "support/raw_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <vector>

namespace tarn::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Checked {
  std::string host;
  std::string address;
  std::uint16_t port;
};

// The dial runs on the test's own context, which must outlive the socket it gives.
CheckedDial DialOnce(asio::io_context& ctx, std::string target, const AddressCheck& check, NameLookups& lookups) {
  ctx.restart();
  std::optional<CheckedDial> out;
  asio::co_spawn(ctx, DialChecked(target, 3s, check, lookups), [&](std::exception_ptr e, CheckedDial r) {
    if (!e) out.emplace(std::move(r));
  });
  ctx.run();
  return std::move(*out);
}

TEST(CheckedDial, ConnectsOnlyToACheckedAddressOfOneLookup) {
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

  CheckedDial d = DialOnce(ctx, fmt::format("two.example:{}", port), only_127_0_0_1, lookups);
  ASSERT_FALSE(d.dial.err) << d.dial.err.text();
  EXPECT_FALSE(d.denied);
  ASSERT_TRUE(d.dial.socket);
  EXPECT_EQ(d.dial.socket->remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(vnc.Accept(1000ms));
  EXPECT_EQ(lookups_made.load(), 1) << "a name is looked up once";
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].host, "two.example");
  EXPECT_EQ(asked[0].address, "127.0.0.2");
  EXPECT_EQ(asked[1].address, "127.0.0.1");
  EXPECT_EQ(asked[1].port, port);
}

TEST(CheckedDial, NoAllowedAddressDialsNothing) {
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
    CheckedDial d = DialOnce(ctx, target, deny_loopback, lookups);
    EXPECT_TRUE(d.denied) << target;
    EXPECT_FALSE(d.dial.socket) << target;
    EXPECT_EQ(d.dial.err.text(), fmt::format("target {} is not allowed", target));
  }
  // port 0 and an empty port: no rule passes them, so nothing is dialled either
  auto allow_nonzero_port = [](std::string_view, const asio::ip::address&, std::uint16_t p) { return p != 0; };
  for (const std::string target : {"127.0.0.1:0", "127.0.0.1:"}) {
    CheckedDial d = DialOnce(ctx, target, allow_nonzero_port, lookups);
    EXPECT_FALSE(d.dial.socket) << target;
  }
  EXPECT_FALSE(vnc.Accept(200ms)) << "something was dialled";
}

TEST(CheckedDial, AnAllowedAddressThatRefusesFailsAsTheBackendNamedIt) {
  asio::io_context ctx;
  std::uint16_t closed_port;
  {
    test::Listener gone;
    closed_port = gone.port();
  }
  NameLookups lookups(2);
  auto allow_all = [](std::string_view, const asio::ip::address&, std::uint16_t) { return true; };
  CheckedDial d = DialOnce(ctx, fmt::format("localhost:{}", closed_port), allow_all, lookups);
  EXPECT_FALSE(d.denied);
  EXPECT_EQ(d.dial.err.text().rfind(fmt::format("dial tcp localhost:{}: connect: ", closed_port), 0), 0u)
      << d.dial.err.text();
}

}  // namespace
}  // namespace tarn::net
