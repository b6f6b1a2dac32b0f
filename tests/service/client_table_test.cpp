// The table of clients at each limit's edge, on an injected clock: the relay
// count, the admission bucket, bans and their end, the /64 grouping, the
// exempt ranges, and the bound on how many clients it tracks (memory measured).
#include "service/policy/client_table.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace ip = boost::asio::ip;

// Heap bytes in use, large blocks (which the C library maps on their own) included.
std::size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
using namespace std::chrono_literals;
using tarn::service::ClientLimits;
using tarn::service::ClientTable;
using tarn::service::Limited;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  ClientTable::Clock fn() {
    return [this] { return now; };
  }
};

const ip::address kA = ip::make_address("203.0.113.7");
const ip::address kB = ip::make_address("203.0.113.8");

TEST(ClientTable, RelaysPerClientAtTheEdge) {
  FakeClock clock;
  ClientLimits l;
  l.max_relays = 3;
  ClientTable table(l, clock.fn());
  std::vector<ClientTable::Hold> open;
  for (int i = 0; i < 3; ++i) {
    auto v = table.Admit(kA);
    ASSERT_EQ(v.limited, Limited::kNone) << i;
    ASSERT_TRUE(v.hold);
    open.push_back(std::move(v.hold));
  }
  const auto fourth = table.Admit(kA);
  EXPECT_EQ(fourth.limited, Limited::kRelays);
  EXPECT_GE(fourth.retry_after, 1s);
  EXPECT_FALSE(fourth.hold);
  // another client is not held back; the dual-stack form of the same client is
  EXPECT_EQ(table.Admit(kB).limited, Limited::kNone);
  EXPECT_EQ(table.Admit(ip::make_address("::ffff:203.0.113.7")).limited, Limited::kRelays);
  // a relay that ends gives its place back
  open.pop_back();
  auto again = table.Admit(kA);
  EXPECT_EQ(again.limited, Limited::kNone);
  EXPECT_EQ(table.Admit(kA).limited, Limited::kRelays);
  // a hold moved away releases once, from where it went
  ClientTable::Hold moved = std::move(again.hold);
  again = {};
  EXPECT_EQ(table.Admit(kA).limited, Limited::kRelays);
}

TEST(ClientTable, AdmissionBucketRefills) {
  FakeClock clock;
  ClientLimits l;
  l.admissions_per_second = 5;
  l.admission_burst = 20;
  ClientTable table(l, clock.fn());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(table.Admit(kA).limited, Limited::kNone) << i;
  const auto limited = table.Admit(kA);
  EXPECT_EQ(limited.limited, Limited::kRate);
  EXPECT_EQ(limited.retry_after, 1s);  // one token at 5/s is 200 ms away, said in whole seconds
  EXPECT_EQ(table.Admit(kB).limited, Limited::kNone);
  // 200 ms give one token back, not two
  clock.now += 200ms;
  EXPECT_EQ(table.Admit(kA).limited, Limited::kNone);
  EXPECT_EQ(table.Admit(kA).limited, Limited::kRate);
  // a long pause refills up to the burst and no further
  clock.now += 1h;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(table.Admit(kA).limited, Limited::kNone) << i;
  EXPECT_EQ(table.Admit(kA).limited, Limited::kRate);
}

TEST(ClientTable, SlowBucketSaysHowLongToWait) {
  FakeClock clock;
  ClientLimits l;
  l.admissions_per_second = 0.1;  // one in ten seconds
  l.admission_burst = 1;
  ClientTable table(l, clock.fn());
  EXPECT_EQ(table.Admit(kA).limited, Limited::kNone);
  clock.now += 2500ms;
  EXPECT_EQ(table.Admit(kA).retry_after, 8s);  // 7.5 s rounded up
}

TEST(ClientTable, BanAfterRefusalsInTheWindowAndItsEnd) {
  FakeClock clock;
  ClientLimits l;
  l.ban_failures = 5;
  l.ban_window = 60s;
  l.ban_length = 300s;
  ClientTable table(l, clock.fn());
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(table.Admit(kA).limited, Limited::kNone);
    ASSERT_FALSE(table.Refused(kA)) << i;
    clock.now += 10s;
  }
  ASSERT_EQ(table.Admit(kA).limited, Limited::kNone);
  const auto ban = table.Refused(kA);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->client, "203.0.113.7");
  EXPECT_EQ(ban->length, 300s);
  EXPECT_EQ(ban->failures, 5u);

  const auto banned = table.Admit(kA);
  EXPECT_EQ(banned.limited, Limited::kBanned);
  EXPECT_EQ(banned.retry_after, 300s);
  EXPECT_EQ(table.Admit(kB).limited, Limited::kNone);
  // a refusal answered during the ban does not lengthen it
  EXPECT_FALSE(table.Refused(kA));
  clock.now += 299s;
  EXPECT_EQ(table.Admit(kA).retry_after, 1s);
  EXPECT_TRUE(table.EndedBans().empty());
  clock.now += 1s;
  EXPECT_EQ(table.EndedBans(), std::vector<std::string>{"203.0.113.7"});
  EXPECT_TRUE(table.EndedBans().empty());
  EXPECT_EQ(table.Admit(kA).limited, Limited::kNone);
  // after the ban the count starts afresh
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(table.Refused(kA));
  EXPECT_TRUE(table.Refused(kA));
}

TEST(ClientTable, RefusalsOutsideTheWindowOrBeforeASuccessDoNotBan) {
  FakeClock clock;
  ClientLimits l;
  l.ban_failures = 3;
  l.ban_window = 60s;
  l.ban_length = 300s;
  ClientTable table(l, clock.fn());
  EXPECT_FALSE(table.Refused(kA));
  EXPECT_FALSE(table.Refused(kA));
  clock.now += 60s;  // the window has passed: this one starts a new one
  EXPECT_FALSE(table.Refused(kA));
  EXPECT_FALSE(table.Refused(kA));
  table.Succeeded(kA);  // a success forgets them
  EXPECT_FALSE(table.Refused(kA));
  EXPECT_FALSE(table.Refused(kA));
  EXPECT_TRUE(table.Refused(kA));
}

TEST(ClientTable, IPv6ClientsCountByTheirSlash64) {
  FakeClock clock;
  ClientLimits l;
  l.admissions_per_second = 1;
  l.admission_burst = 2;
  ClientTable table(l, clock.fn());
  EXPECT_EQ(table.Admit(ip::make_address("2001:db8:1:2::1")).limited, Limited::kNone);
  EXPECT_EQ(table.Admit(ip::make_address("2001:db8:1:2:ffff:ffff:ffff:ffff")).limited, Limited::kNone);
  EXPECT_EQ(table.Admit(ip::make_address("2001:db8:1:2:abcd::9")).limited, Limited::kRate);
  // the neighbouring /64 is another client
  EXPECT_EQ(table.Admit(ip::make_address("2001:db8:1:3::1")).limited, Limited::kNone);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(tarn::service::ClientText(ip::make_address("2001:db8:1:2:abcd::9")), "2001:db8:1:2::/64");
  EXPECT_EQ(tarn::service::ClientText(ip::make_address("::ffff:192.0.2.1")), "192.0.2.1");
}

TEST(ClientTable, ExemptClientsAreNeitherLimitedNorTracked) {
  FakeClock clock;
  ClientLimits l;
  l.max_relays = 1;
  l.admissions_per_second = 1;
  l.admission_burst = 1;
  l.ban_failures = 1;
  l.ban_window = 60s;
  l.ban_length = 60s;
  l.exempt = tarn::net::AddressRanges({*tarn::net::ParseAddressRange("192.0.2.0/24")});
  ClientTable table(l, clock.fn());
  std::vector<ClientTable::Hold> open;
  for (int i = 0; i < 10; ++i) {
    auto v = table.Admit(ip::make_address("192.0.2.50"));
    EXPECT_EQ(v.limited, Limited::kNone);
    open.push_back(std::move(v.hold));
    EXPECT_FALSE(table.Refused(ip::make_address("192.0.2.50")));
  }
  EXPECT_EQ(table.size(), 0u);
}

TEST(ClientTable, ForgetsTheLeastRecentlySeenFirst) {
  FakeClock clock;
  ClientLimits l;
  l.admissions_per_second = 0.001;  // one token each, and no refill within the test
  l.admission_burst = 1;
  l.max_tracked = 3;
  ClientTable table(l, clock.fn());
  const auto c = [](int i) { return ip::make_address_v4(0xcb007100u + static_cast<unsigned>(i)); };
  for (int i : {1, 2, 3}) ASSERT_EQ(table.Admit(c(i)).limited, Limited::kNone) << i;
  // client 1 seen again: client 2 is now the least recently seen
  EXPECT_EQ(table.Admit(c(1)).limited, Limited::kRate);
  EXPECT_EQ(table.Admit(c(4)).limited, Limited::kNone);
  EXPECT_EQ(table.size(), 3u);
  // 1, 3 and 4 are remembered (no token left); 2 was forgotten and starts afresh
  for (int i : {1, 3, 4}) EXPECT_EQ(table.Admit(c(i)).limited, Limited::kRate) << i;
  EXPECT_EQ(table.Admit(c(2)).limited, Limited::kNone);
}

// Forgetting a client with relays open would give it its places again: such a
// client stays however many others pass by, and is forgotten only after its
// last relay has ended. When every tracked client has relays open, a
// newcomer is admitted untracked rather than the table growing.
TEST(ClientTable, NeverForgetsAClientWithRelaysOpen) {
  FakeClock clock;
  ClientLimits l;
  l.max_relays = 1;
  l.max_tracked = 2;
  ClientTable table(l, clock.fn());
  const auto c = [](int i) { return ip::make_address_v4(0xcb007100u + static_cast<unsigned>(i)); };
  auto h1 = table.Admit(c(1)).hold;
  ASSERT_TRUE(h1);
  for (int i = 2; i < 200; ++i) ASSERT_EQ(table.Admit(c(i)).limited, Limited::kNone) << i;  // each relay ends at once
  EXPECT_EQ(table.Admit(c(1)).limited, Limited::kRelays);
  EXPECT_EQ(table.size(), 2u);

  auto h2 = table.Admit(c(2)).hold;
  ASSERT_TRUE(h2);
  auto untracked = table.Admit(c(3));
  EXPECT_EQ(untracked.limited, Limited::kNone);
  EXPECT_FALSE(untracked.hold);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.Admit(c(1)).limited, Limited::kRelays);
  EXPECT_EQ(table.Admit(c(2)).limited, Limited::kRelays);

  // client 1's relay ends: its place is free, and now it may be forgotten
  h1 = {};
  EXPECT_EQ(table.Admit(c(1)).limited, Limited::kNone);
  auto h3 = table.Admit(c(3)).hold;
  ASSERT_TRUE(h3);
  EXPECT_EQ(table.Admit(c(3)).limited, Limited::kRelays);
  EXPECT_EQ(table.Admit(c(2)).limited, Limited::kRelays);
}

// More distinct clients than the table holds (a forged-header flood): the
// table stays at its bound, and the heap with it. Prints bytes per entry.
TEST(ClientTable, StaysWithinItsBoundUnderAFloodOfDistinctClients) {
  FakeClock clock;
  ClientLimits l;
  l.max_relays = 20;
  l.admissions_per_second = 5;
  l.admission_burst = 20;
  l.ban_failures = 5;
  l.ban_window = 60s;
  l.ban_length = 300s;
  l.max_tracked = 100000;
  const std::size_t before = HeapInUse();
  {
    ClientTable table(l, clock.fn());
    std::uint32_t next = 0x0a000000;
    const auto fill = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        const auto a = ip::make_address_v4(next++);
        ASSERT_EQ(table.Admit(a).limited, Limited::kNone);
        table.Refused(a);
      }
    };
    fill(l.max_tracked);
    ASSERT_EQ(table.size(), l.max_tracked);
    const std::size_t full = HeapInUse();
    fill(2 * l.max_tracked);
    // and IPv6 clients from distinct /64s
    for (std::uint32_t i = 0; i < l.max_tracked; ++i) {
      ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8};
      b[4] = static_cast<unsigned char>(i >> 24);
      b[5] = static_cast<unsigned char>(i >> 16);
      b[6] = static_cast<unsigned char>(i >> 8);
      b[7] = static_cast<unsigned char>(i);
      ASSERT_EQ(table.Admit(ip::address_v6(b)).limited, Limited::kNone);
    }
    EXPECT_EQ(table.size(), l.max_tracked);
    const std::size_t after = HeapInUse();
    const double per_entry = static_cast<double>(full - before) / static_cast<double>(l.max_tracked);
    std::printf("client table: %.0f bytes per entry, %.1f MB at %zu entries; %+.1f%% after 3x more clients\n",
                per_entry, static_cast<double>(full - before) / 1e6, l.max_tracked,
                100.0 * (static_cast<double>(after) - static_cast<double>(full)) / static_cast<double>(full - before));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (a sanitizer's allocator answers mallinfo2 with nothing)
    // a bound, not a growth: at most a rehash's worth of buckets more than when first full
    EXPECT_LT(after, full + (full - before) / 4);
    EXPECT_LT(per_entry, 256);
#endif
  }
}

}  // namespace
