// The gate of the [clients] limits: which backend outcomes lead to a ban, the
// ban's lines, the counters by reason, and the 429 answer's form.
#include "service/policy/client_gate.hpp"
#include "service/policy/client_counters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tarn::service::Admission;
using tarn::service::Limited;

// Runs a ClientGate against a hand-set clock and a vector that collects its lines, so a ban can be
// timed to the second without sleeping. Outcomes feed the refusal count, Admit shows the limit
// that results, and EndBans reports the bans whose time is up. The other tests cover the relay
// hold that Admit returns and the answer that FillLimited writes.
TEST(ClientGate, BansAfterRefusedOutcomesWithALineAtEachEnd) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  tarn::service::ClientLimits l;
  l.ban_failures = 3;
  l.ban_window = 60s;
  l.ban_length = 300s;
  tarn::service::ClientGate gate(
      l, [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
  const auto a = ip::make_address("::ffff:203.0.113.7");
  // The counters are read without naming a gate, so the checks below compare differences from this
  // snapshot rather than absolute values.
  const auto before = tarn::service::ReadClientCounters();

  // the backend failing is not the client's doing; a success forgets the refusals
  gate.Outcome(a, Admission::kRefused);
  gate.Outcome(a, Admission::kBackendError);
  // Were backend errors counted, the refusal and these two would make 3 and ban here, and the
  // check for no lines below would fail.
  gate.Outcome(a, Admission::kBackendError);
  gate.Outcome(a, Admission::kSuccess);
  gate.Outcome(a, Admission::kRefused);
  gate.Outcome(a, Admission::kBadReply);
  EXPECT_TRUE(lines.empty());
  // Third since the success: kRefused, kBadReply and kNoToken make 3, which meets ban_failures.
  gate.Outcome(a, Admission::kNoToken);
  ASSERT_EQ(lines, std::vector<std::string>{"client 203.0.113.7 banned for 300s after 3 refused admissions"});

  const auto banned = gate.Admit(a);
  EXPECT_EQ(banned.limited, Limited::kBanned);
  EXPECT_EQ(banned.retry_after, 300s);
  EXPECT_EQ(gate.Admit(ip::make_address("203.0.113.8")).limited, Limited::kNone);
  const auto after = tarn::service::ReadClientCounters();
  EXPECT_EQ(after.limited[2] - before.limited[2], 1u);  // banned
  EXPECT_EQ(after.limited[0] - before.limited[0], 0u);

  now += 299s;
  gate.EndBans();
  EXPECT_EQ(lines.size(), 1u);
  // Now 300s after the ban, exactly its length; one second earlier EndBans had added no line.
  now += 1s;
  gate.EndBans();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "client 203.0.113.7 ban ended");
  EXPECT_EQ(gate.Admit(a).limited, Limited::kNone);
}

TEST(ClientGate, HoldsAClientsRelayUntilDropped) {
  tarn::service::ClientLimits l;
  l.max_relays = 1;
  tarn::service::ClientGate gate(l, [](std::string_view) {});
  const auto a = ip::make_address("2001:db8::1");
  auto first = gate.Admit(a);
  ASSERT_EQ(first.limited, Limited::kNone);
  ASSERT_TRUE(first.hold);
  EXPECT_EQ(gate.Admit(ip::make_address("2001:db8::2")).limited, Limited::kRelays);  // the same /64
  // Dropping the hold frees the client's single place; the refused call above took none.
  first.hold.reset();
  EXPECT_EQ(gate.Admit(a).limited, Limited::kNone);
}

TEST(ClientGate, LimitedAnswerIs429WithRetryAfterAndNoBody) {
  http::response<http::string_body> res{http::status::ok, 11};
  res.body() = "leftover";
  res.keep_alive(true);
  tarn::service::FillLimited(res, 7s);
  EXPECT_EQ(res.result(), http::status::too_many_requests);
  EXPECT_EQ(res[http::field::retry_after], "7");
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(res.body().empty());
  EXPECT_EQ(res[http::field::content_length], "0");
}

}  // namespace
