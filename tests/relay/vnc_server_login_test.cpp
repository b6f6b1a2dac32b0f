#include "relay/vnc_server_login.hpp"

#include "relay/handshake_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::test {
namespace {

using relay::Secret;
using relay::VncServerLogin;
using relay::rfb::Outcome;

const Bytes kV38 = Text("RFB 003.008\n");
const Bytes kV37 = Text("RFB 003.007\n");
const Bytes kV33 = Text("RFB 003.003\n");
const Bytes kChallenge = B({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
constexpr std::string_view kPassword = "Zq9!xK7w";
// DES of kChallenge under kPassword's bit-reversed key, from Python's cryptography
const Bytes kAnswer = Hex("b6a7d9f4dbf472f4e4b16937089d04aa");
// what the relay must still get: bytes the server sent after its SecurityResult
const Bytes kAfter = Text("after");

TEST(VncServerLogin, FollowsEachServerScriptAtEverySplit) {
  const struct {
    const char* name;
    Bytes server;  // all the VNC server sends
    Bytes sent;    // all the gateway must answer
    Outcome outcome;
    std::string failure;
    Bytes leftover;
  } cases[] = {
      {"3.8 VNC Authentication", Cat({kV38, B({1, 2}), kChallenge, U32(0), kAfter}), Cat({kV38, B({2}), kAnswer}),
       Outcome::kDone, "", kAfter},
      {"3.8 both offered: VNC Authentication taken",
       Cat({kV38, B({3, 16, 1, 2}), kChallenge, U32(0)}),
       Cat({kV38, B({2}), kAnswer}),
       Outcome::kDone,
       "",
       {}},
      {"3.8 None alone: its SecurityResult read", Cat({kV38, B({1, 1}), U32(0), kAfter}), Cat({kV38, B({1})}),
       Outcome::kDone, "", kAfter},
      {"3.7 VNC Authentication", Cat({kV37, B({1, 2}), kChallenge, U32(0), kAfter}), Cat({kV37, B({2}), kAnswer}),
       Outcome::kDone, "", kAfter},
      {"3.7 None alone: no SecurityResult", Cat({kV37, B({1, 1}), kAfter}), Cat({kV37, B({1})}), Outcome::kDone, "",
       kAfter},
      {"3.3 VNC Authentication", Cat({kV33, U32(2), kChallenge, U32(0), kAfter}), Cat({kV33, kAnswer}), Outcome::kDone,
       "", kAfter},
      {"3.3 None: no SecurityResult", Cat({kV33, U32(1), kAfter}), kV33, Outcome::kDone, "", kAfter},
      {"4.1 answered as 3.8",
       Cat({Text("RFB 004.001\n"), B({1, 2}), kChallenge, U32(0)}),
       Cat({kV38, B({2}), kAnswer}),
       Outcome::kDone,
       "",
       {}},
      {"3.889 answered as 3.8",
       Cat({Text("RFB 003.889\n"), B({1, 2}), kChallenge, U32(0)}),
       Cat({kV38, B({2}), kAnswer}),
       Outcome::kDone,
       "",
       {}},
      {"3.5 answered as 3.3",
       Cat({Text("RFB 003.005\n"), U32(2), kChallenge, U32(0)}),
       Cat({kV33, kAnswer}),
       Outcome::kDone,
       "",
       {}},

      {"not RFB",
       Text("SSH-2.0-OpenSSH_9.2\r\n"),
       {},
       Outcome::kFailed,
       R"(version: "SSH-2.0-Open" is not an RFB version)",
       {}},
      {"version older than 3.3",
       Text("RFB 002.009\n"),
       {},
       Outcome::kFailed,
       "version: RFB 002.009 is older than 3.3",
       {}},
      {"no types, with the reason",
       Cat({kV38, B({0}), Reason("too many connections")}),
       kV38,
       Outcome::kFailed,
       "security types: the VNC server offered none: too many connections",
       {}},
      {"no types, empty reason",
       Cat({kV37, B({0}), U32(0)}),
       kV37,
       Outcome::kFailed,
       "security types: the VNC server offered none",
       {}},
      {"3.3 refused with the reason",
       Cat({kV33, U32(0), Reason("go away")}),
       kV33,
       Outcome::kFailed,
       "security types: the VNC server refused: go away",
       {}},
      {"neither None nor VNC Authentication",
       Cat({kV38, B({2, 19, 16})}),
       kV38,
       Outcome::kFailed,
       "no VNC Authentication offered (types 19, 16)",
       {}},
      {"3.3 another type", Cat({kV33, U32(16)}), kV33, Outcome::kFailed, "no VNC Authentication offered (type 16)", {}},
      {"3.8 password refused with the reason",
       Cat({kV38, B({1, 2}), kChallenge, U32(1), Reason("Authentication failure")}),
       Cat({kV38, B({2}), kAnswer}),
       Outcome::kFailed,
       "password refused: Authentication failure",
       {}},
      {"3.7 password refused: no reason in 3.7",
       Cat({kV37, B({1, 2}), kChallenge, U32(1), kAfter}),
       Cat({kV37, B({2}), kAnswer}),
       Outcome::kFailed,
       "password refused",
       {}},
      {"3.3 too many attempts",
       Cat({kV33, U32(2), kChallenge, U32(2)}),
       Cat({kV33, kAnswer}),
       Outcome::kFailed,
       "password refused",
       {}},
      {"3.8 None refused",
       Cat({kV38, B({1, 1}), U32(1), Reason("not now")}),
       Cat({kV38, B({1})}),
       Outcome::kFailed,
       "security result: refused: not now",
       {}},
      {"a reason's control bytes are not printed",
       Cat({kV38, B({0}), Reason("bad\n\x1b[31mred")}),
       kV38,
       Outcome::kFailed,
       "security types: the VNC server offered none: bad??[31mred",
       {}},
      {"a long reason is cut, its rest never awaited",
       Cat({kV38, B({0}), U32(100000), Bytes(255, 'x')}),
       kV38,
       Outcome::kFailed,
       "security types: the VNC server offered none: " + std::string(200, 'x') + "...",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cuts : Splits(c.server.size())) {
      VncServerLogin login{Secret(kPassword)};
      const Played got = Play(login, c.server, cuts);
      const std::string where = SplitName(cuts);
      ASSERT_EQ(got.outcome, c.outcome) << where << ": " << login.Failure();
      EXPECT_EQ(got.sent, c.sent) << where;
      EXPECT_EQ(got.leftover, c.leftover) << where;
      EXPECT_EQ(login.Failure(), c.failure) << where;
      EXPECT_EQ(login.Failure().find(kPassword), std::string::npos);
    }
  }
}

// The answer against vectors made elsewhere. TigerVNC's `vncpasswd -f` stores
// a password DES-encrypted under the fixed key 23 82 107 6 35 78 88 7, keyed
// in RFB's own bit order: so a password made of those bytes must answer a
// challenge of two passwords with what vncpasswd writes for each.
TEST(VncServerLogin, AnswersTheChallengeAsVncpasswdAndPythonDo) {
  const std::string fixed_key{23, 82, 107, 6, 35, 78, 88, 7};
  const struct {
    const char* name;
    std::string password;
    Bytes challenge;
    Bytes answer;
  } cases[] = {
      // vncpasswd -f of "s3cret!x" and of "password"
      {"vncpasswd s3cret!x, password", fixed_key, Text("s3cret!xpassword"), Hex("8ca5e4296b4148b4dbd83cfd727a1458")},
      // vncpasswd -f of "password" and of "abc" (zero-padded to 8)
      {"vncpasswd password, abc", fixed_key, Cat({Text("passwordabc"), Bytes(5, 0)}),
       Hex("dbd83cfd727a14589c0a172d3482e122")},
      // the rest from Python's cryptography, each key byte's bits reversed
      {"password", "password", kChallenge, Hex("b866924125c8eebb9debc1db61c538e2")},
      {"only the first 8 bytes count", "passwordLONGER", kChallenge, Hex("b866924125c8eebb9debc1db61c538e2")},
      {"empty: a zero key", "", kChallenge, Hex("491e890de9ace932838a49792f2213f3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VncServerLogin login{Secret(c.password)};
    const Played got = Play(login, Cat({kV38, B({1, 2}), c.challenge}), {});
    EXPECT_EQ(got.outcome, Outcome::kMore);
    EXPECT_EQ(got.sent, Cat({kV38, B({2}), c.answer}));
  }
}

TEST(VncServerLogin, ReportsWhatWasAgreedAndTheStepUnderWay) {
  VncServerLogin login{Secret(kPassword)};
  EXPECT_STREQ(login.StepName(), "version");
  login.Feed(kV37);
  EXPECT_STREQ(login.StepName(), "security types");
  login.Feed(B({2, 1, 2}));
  EXPECT_STREQ(login.StepName(), "challenge");
  login.Feed(kChallenge);
  EXPECT_STREQ(login.StepName(), "security result");
  const auto p = login.Feed(Cat({U32(0), kAfter}));
  EXPECT_EQ(p.outcome, Outcome::kDone);
  EXPECT_EQ(login.handshake(), relay::rfb::Handshake::k37);
  EXPECT_EQ(login.security_type(), 2);
  // done: what comes later is all the relay's
  const auto later = login.Feed(kAfter);
  EXPECT_EQ(later.unused, kAfter.size());
  EXPECT_TRUE(later.send.empty());
}

}  // namespace
}  // namespace tarn::test
