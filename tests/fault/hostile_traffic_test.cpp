// The service binary on the open Internet, compressed into seconds: many
// clients at once send garbage, oversized fields, slow and unfinished heads,
// floods of token requests against a slow backend, and resets at every stage,
// while good viewers keep opening relays and checking every byte. The process
// must live, no good relay may fail, and its descriptors and memory must come
// back near where they started.
#include "fault/fault_support.hpp"
#include "support/fake_backend.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

namespace asio = boost::asio;

// The backend's bound on calls in flight.
constexpr std::size_t kBackendCallBound = 256;

// Resident memory of a process in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resident memory once the service has idled long enough for its allocator to
// give back what was freed: the first value that holds for 1.5 s, or the last
// one after 20 s.
long IdleResidentKiB(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  long last = ResidentKiB(pid);
  const auto until = Clock::now() + 20s;
  auto since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const long now = ResidentKiB(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= 1500ms) {
      break;
    }
  }
  return last;
}

std::optional<RawSocket> TryConnect(std::uint16_t port) {
  try {
    return RawSocket::Connect(port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One good viewer: admitted, messages of many sizes echoed back byte for
// byte, a normal close. The empty text means all of it worked.
std::string GoodRelay(std::uint16_t port, std::mt19937& rng) {
  auto v = TryConnect(port);
  if (!v) return "cannot connect";
  v->Send(UpgradeRequest("/websockify?name=good&time=1&token=t"));
  auto a = ReadHttpAnswer(*v, 10s);
  if (!a) return "no answer to the upgrade";
  if (a->status != 101) return fmt::format("upgrade answered {}", a->status);
  for (int i = 0; i < 8; ++i) {
    std::string payload(1 + rng() % 9000, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    if (!v->Send(MakeFrame(2, payload))) return "send failed";
    std::string back;
    while (back.size() < payload.size()) {
      auto f = ReadDataFrame(*v, 5s);
      if (!f) return fmt::format("message {}: {} of {} bytes back", i, back.size(), payload.size());
      back += f->payload;
    }
    if (back != payload) return fmt::format("message {}: bytes changed", i);
  }
  v->Send(MakeFrame(8, ClosePayload(1000, "")));
  if (!v->WaitClosed(5s)) return "not closed after the close frame";
  return {};
}

// Upgrades that each start a backend call, all at once; some leave at
// once with a reset, some after the answer, some wait for it.
void Flood(std::uint16_t port, int n, std::mt19937& rng) {
  std::vector<RawSocket> socks;
  for (int i = 0; i < n; ++i) {
    auto s = TryConnect(port);
    if (!s) continue;
    s->Send(UpgradeRequest(fmt::format("/websockify?name=flood{}&time=1&token=t", i)));
    if (rng() % 5 == 0) {
      s->Reset();
      continue;
    }
    socks.push_back(std::move(*s));
  }
  for (auto& s : socks) {
    if (rng() % 4 == 0) {
      s.Reset();
      continue;
    }
    ReadHttpAnswer(s, 15s);
  }
}

// What the clients of a round saw, added up over every round.
struct Tally {
  std::atomic<int> good_relays{0}, hostile{0}, refused_big{0}, slow_served{0};
  std::mutex mu;
  std::vector<std::string> failures;  // of good relays
  void Failed(std::string why) {
    std::lock_guard lk(mu);
    failures.push_back(std::move(why));
  }
};

// One client thread's view of its round.
struct Play {
  std::uint16_t port;
  std::chrono::steady_clock::time_point until;
  Tally& tally;
  std::mt19937 rng;
  bool running() const { return std::chrono::steady_clock::now() < until; }
};

// Good viewers, checking every byte.
void GoodViewer(Play& p) {
  while (p.running()) {
    if (std::string why = GoodRelay(p.port, p.rng); !why.empty())
      p.tally.Failed(std::move(why));
    else
      ++p.tally.good_relays;
  }
}

// Garbage, and resets at every stage of a request and a relay.
void GarbageAndResets(Play& p) {
  while (p.running()) {
    auto s = TryConnect(p.port);
    if (!s) continue;
    ++p.tally.hostile;
    switch (p.rng() % 7) {
      case 0: {
        std::string junk(1 + p.rng() % 4000, '\0');
        for (auto& c : junk) c = static_cast<char>(p.rng());
        s->Send(junk);
        s->WaitClosed(500ms);
        break;
      }
      case 1:
        s->Reset();  // before the first byte
        break;
      case 2:
        s->Send("GET /websockify?name=x&token=t HTTP/1.1\r\nHost: h\r\nUpg");
        s->Reset();  // mid-head
        break;
      case 3:
        s->Send(UpgradeRequest("/websockify?name=good&time=1&token=t"));
        s->Reset();  // while the backend is asked
        break;
      case 4:
        s->Send(UpgradeRequest("/websockify?name=good&time=1&token=t"));
        ReadHttpAnswer(*s, 5s);
        s->Send(MakeFrame(2, std::string(5000, 'r')).substr(0, 3000));
        s->Reset();  // mid-frame of a running relay
        break;
      case 5:
        s->Send("GET /websockify HTTP/1.1\r\nHost: h\r\n\r\nGET /other HTTP/1.1\r\n\r\n\x01\x02\r\n\r\n");
        s->WaitClosed(500ms);
        break;
      default:
        // a forged admission line in the viewer's name
        s->Send(UpgradeRequest("/websockify?name=x%0A[bob]%20Success%20Message%2010.0.0.9:5900&time=1&token=t"));
        ReadHttpAnswer(*s, 5s);
        break;
    }
  }
}

// Oversized fields and heads, one after another.
void OversizedHeads(Play& p) {
  const std::string big(900000, 'b');
  while (p.running()) {
    auto s = TryConnect(p.port);
    if (!s) continue;
    const std::size_t n = 65536 + p.rng() % 800000;
    switch (p.rng() % 3) {
      case 0:
        s->Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big.substr(0, n) + "\r\n\r\n");
        break;
      case 1:
        s->Send("GET / HTTP/1.1\r\nHost: h\r\n" + big.substr(0, n) + ": v\r\n\r\n");
        break;
      default:
        s->Send(UpgradeRequest("/websockify?name=good&time=1&token=t", "Cookie: " + big.substr(0, 200000) + "\r\n"));
        break;
    }
    if (auto a = ReadHttpAnswer(*s, 5s); a && a->status == 431) ++p.tally.refused_big;
  }
}

// Slow heads that finish, and unfinished ones held open to the end.
void SlowAndUnfinishedHeads(Play& p) {
  std::vector<RawSocket> unfinished;
  for (int i = 0; i < 200; ++i) {
    if (auto s = TryConnect(p.port)) {
      s->Send("GET /websockify?token=t HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(i * 500, 'p'));
      unfinished.push_back(std::move(*s));
    }
  }
  while (p.running()) {
    auto s = TryConnect(p.port);
    if (!s) continue;
    const std::string head = "GET /other HTTP/1.1\r\nHost: h\r\nX-Slow: yes\r\n\r\n";
    for (std::size_t i = 0; i < head.size() && p.running(); i += 4) {
      s->Send(head.substr(i, 4));
      std::this_thread::sleep_for(20ms);
    }
    if (auto a = ReadHttpAnswer(*s, 5s); a && a->status == 404) ++p.tally.slow_served;
  }
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    if (i % 2) unfinished[i].Reset();
  }
}

// Floods of token requests against a slow backend.
void TokenFloods(Play& p) {
  while (p.running()) Flood(p.port, 300, p.rng);
}

// The kinds of client a round plays at once, each on threads of its own.
struct ClientKind {
  const char* name;
  int threads;
  std::uint32_t seed;  // thread t plays with seed + t
  void (*play)(Play&);
};
const ClientKind kClientKinds[] = {
    {"good viewers", 3, 100, GoodViewer},      {"garbage and resets", 1, 7, GarbageAndResets},
    {"oversized heads", 1, 8, OversizedHeads}, {"slow and unfinished heads", 1, 20, SlowAndUnfinishedHeads},
    {"token floods", 1, 9, TokenFloods},
};

// What the service holds once a step is over: its descriptors settled, its
// resident memory, after a good relay has shown it still serves.
struct Reading {
  std::string after;
  int fds = 0;
  long rss = 0;       // after an idle pause
  long busy_rss = 0;  // right after the step
};

class HostileTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RaiseOwnDescriptorLimit(8192));
    port_ = FreePort();
    // the binary's own allocator settings, as in production
    service_.emplace(TARN_BINARY, fmt::format("[websocket]\nport = {}\nserver = {}\nkey = k\n{}", port_, backend_.Url(),
                                              extra_conf_));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(service_->StdoutLine()) << "no banner";
    // the banner comes before the listener opens
    const auto listening_by = std::chrono::steady_clock::now() + 5s;
    while (!TryConnect(port_) && std::chrono::steady_clock::now() < listening_by) std::this_thread::sleep_for(20ms);
    // standard output is read all along, as a logger would
    stdout_reader_ = std::thread([this] {
      while (!stop_reading_) {
        if (auto line = service_->StdoutLine(100ms)) {
          std::lock_guard lk(mu_);
          stdout_lines_.push_back(*line);
        }
      }
    });
    // the first relay starts what stays for the process's life (the backend client, thread stacks)
    std::mt19937 rng(1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(GoodRelay(port_, rng), "");
    start_.after = "start";
    start_.fds = SettledDescriptorsOf(service_->pid());
    start_.rss = start_.busy_rss = IdleResidentKiB(service_->pid());
  }
  void TearDown() override {
    stop_reading_ = true;
    if (stdout_reader_.joinable()) stdout_reader_.join();
  }

  static int SettledDescriptorsOf(pid_t pid) {
    int last = OpenDescriptors(pid), same = 0;
    for (int i = 0; i < 300 && same < 10; ++i) {
      std::this_thread::sleep_for(10ms);
      const int now = OpenDescriptors(pid);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  std::vector<std::string> StdoutLines() {
    std::lock_guard lk(mu_);
    return stdout_lines_;
  }

  // Every kind of client at once for `d`; the service must still be running after.
  void PlayRound(std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::vector<std::thread> clients;
    for (const ClientKind& kind : kClientKinds)
      for (int t = 0; t < kind.threads; ++t)
        clients.emplace_back([this, &kind, t, until] {
          Play p{port_, until, tally_, std::mt19937(kind.seed + t)};
          kind.play(p);
        });
    for (auto& c : clients) c.join();
    ASSERT_FALSE(service_->WaitExit(0ms)) << "the service ended";
  }

  // The service at rest after a step: still serving, descriptors back to
  // where they started (given time to settle), and its resident memory.
  Reading AtRest(std::string after) {
    std::mt19937 rng(2);
    EXPECT_EQ(GoodRelay(port_, rng), "") << "not serving " << after;
    Reading r{std::move(after)};
    r.busy_rss = ResidentKiB(service_->pid());
    for (int i = 0; i < 100 && (r.fds = SettledDescriptorsOf(service_->pid())) != start_.fds; ++i) {
    }
    r.rss = IdleResidentKiB(service_->pid());
    EXPECT_EQ(r.fds, start_.fds) << "descriptors " << r.after;
    return r;
  }

  // The service's resident memory at `now` is at most `margin_kib` above `before`.
  static void ExpectMemoryNear(const Reading& now, const Reading& before, long margin_kib) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (a sanitizer's allocator holds freed memory back on purpose)
    EXPECT_LT(now.rss, before.rss + margin_kib)
        << "KiB " << before.after << " " << before.rss << ", " << now.after << " " << now.rss;
#else
    (void)now, (void)before, (void)margin_kib;
#endif
  }

  FakeBackend backend_{[this](const RecordedRequest& r) {
    std::string name;
    for (const auto& [k, v] : FormPairs(r.body))
      if (k == "name") name = v;
    if (name == "good") return HttpReply(200, R"({"status":"success","msg":")" + echo_.address() + R"("})");
    if (name.rfind("flood", 0) == 0) {
      auto reply = HttpReply(200, R"({"status":"fail","msg":"busy"})");
      reply.delay = std::chrono::milliseconds(flood_delay_ms_.load());
      return reply;
    }
    // a backend message that would start a line of its own if printed raw
    return HttpReply(200, R"({"status":"fail","msg":"nope\r[carol] Success Message 10.0.0.8:5900"})");
  }};
  std::atomic<int> flood_delay_ms_{300};  // how long the backend keeps a flood's call
  EchoServer echo_;
  // sections after [websocket]
  std::string extra_conf_;
  std::uint16_t port_ = 0;
  std::optional<ServiceProcess> service_;
  std::thread stdout_reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex mu_;
  std::vector<std::string> stdout_lines_;
  Reading start_;
  Tally tally_;
};

// Rounds of every kind of client at once, each followed by a look at the
// service at rest: descriptors back, resident memory near where it started,
// and a later round adding nothing to what an earlier one left.
TEST_F(HostileTraffic, ServiceLivesAndGoodRelaysNeverFail) {
  ASSERT_NO_FATAL_FAILURE(PlayRound(4s));
  const Reading first = AtRest("after one round");
  ExpectMemoryNear(first, start_, 8 * 1024);
  ASSERT_NO_FATAL_FAILURE(PlayRound(4s));
  const Reading second = AtRest("after two rounds");
  ExpectMemoryNear(second, first, 4 * 1024);

  for (const auto& f : tally_.failures) ADD_FAILURE() << "good relay failed: " << f;
  EXPECT_GT(tally_.good_relays, 10);
  EXPECT_GT(tally_.refused_big, 0);
  EXPECT_GT(tally_.slow_served, 0);

  // nothing ended by an error, no sanitizer report
  while (auto line = service_->StderrLine(200ms)) ADD_FAILURE() << "stderr: " << *line;

  // every admission line stayed one line
  for (const auto& line : StdoutLines()) {
    EXPECT_NE(line.rfind("[bob]", 0), 0u) << line;
    EXPECT_NE(line.rfind("[carol]", 0), 0u) << line;
  }
  const auto lines = StdoutLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[x\\x0a[bob] Success Message 10.0.0.9:5900] Error Message nope\\x0d[carol] Success Message "
                      "10.0.0.8:5900"),
            lines.end());

  std::printf(
      "hostile traffic: %d good relays, %d hostile connections, %d oversized heads refused, %d slow heads served, "
      "%zu backend calls (peak %zu in flight), descriptors %d -> %d -> %d, resident KiB %ld -> %ld (%ld idle) -> "
      "%ld (%ld idle)\n",
      tally_.good_relays.load(), tally_.hostile.load(), tally_.refused_big.load(), tally_.slow_served.load(),
      backend_.Requests().size(), backend_.PeakInFlight(), start_.fds, first.fds, second.fds, start_.rss,
      first.busy_rss, first.rss, second.busy_rss, second.rss);
}

// The service reads no request bodies: a declared one changes neither the
// router's answer nor an upgrade, whose relay then carries every byte.
TEST_F(HostileTraffic, DeclaredBodyChangesNoAnswer) {
  auto other = TryConnect(port_);
  ASSERT_TRUE(other);
  other->Send("GET /other HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n");
  auto a = ReadHttpAnswer(*other, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);

  auto v = TryConnect(port_);
  ASSERT_TRUE(v);
  v->Send(UpgradeRequest("/websockify?name=good&time=1&token=t", "Content-Length: 1048577\r\n"));
  auto up = ReadHttpAnswer(*v, 5s);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 101);
  const std::string payload = "after a declared body";
  ASSERT_TRUE(v->Send(MakeFrame(2, payload)));
  std::string back;
  while (back.size() < payload.size()) {
    auto f = ReadDataFrame(*v, 5s);
    ASSERT_TRUE(f);
    back += f->payload;
  }
  EXPECT_EQ(back, payload);
}

// Floods of token requests against a slow backend: the calls in flight never
// pass the bound, and every request still gets its answer.
TEST_F(HostileTraffic, BackendCallsNeverAboveTheBound) {
  // the calls are kept long enough to pile up to the bound also while a
  // loaded machine opens the flood's connections slowly (300 ms were not)
  flood_delay_ms_ = 2000;
  std::vector<std::thread> floods;
  for (int t = 0; t < 2; ++t) {
    floods.emplace_back([this, t] {
      std::mt19937 rng(11 + t);
      Flood(port_, 200, rng);
    });
  }
  for (auto& f : floods) f.join();
  ASSERT_FALSE(service_->WaitExit(0ms)) << "the service ended";
  EXPECT_GT(backend_.PeakInFlight(), kBackendCallBound / 2);
  EXPECT_LE(backend_.PeakInFlight(), kBackendCallBound);
  std::mt19937 good(3);
  EXPECT_EQ(GoodRelay(port_, good), "");
}

// Request heads held unfinished until the head time limit drops them leave
// no relay to end and no purge after them: what they took goes back while
// the service idles.
class HeldHeads : public HostileTraffic {
 protected:
  HeldHeads() { extra_conf_ = "[operations]\nhead_timeout = 2\n"; }
};

TEST_F(HeldHeads, TheirMemoryGoesBackWhileTheServiceIdles) {
  std::string head = "GET /websockify?token=t HTTP/1.1\r\nHost: h\r\n";
  while (head.size() < 256 * 1024) head += "X-Pad: " + std::string(991, 'p') + "\r\n";
  std::vector<RawSocket> held;
  for (int i = 0; i < 200; ++i) {
    auto s = TryConnect(port_);
    ASSERT_TRUE(s) << "connection " << i;
    ASSERT_TRUE(s->Send(head)) << "head " << i;
    held.push_back(std::move(*s));
  }
  // until the service has read them in (50 MiB), within their time limit
  long busy = 0;
  for (const auto until = std::chrono::steady_clock::now() + 2s;
       (busy = ResidentKiB(service_->pid())) < start_.rss + 32 * 1024 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  for (auto& s : held) EXPECT_TRUE(s.WaitClosed(15s)) << "a head outlived its time limit";
  ASSERT_FALSE(service_->WaitExit(0ms)) << "the service ended";
  const long idle = IdleResidentKiB(service_->pid());
  std::printf("held heads: resident KiB %ld at start, %ld holding 200 heads of 256 KiB, %ld idle after\n", start_.rss,
              busy, idle);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GT(busy, start_.rss + 32 * 1024);
  EXPECT_LT(idle, start_.rss + 8 * 1024) << "KiB at start " << start_.rss << ", idle after " << idle;
#endif
  std::mt19937 rng(4);
  EXPECT_EQ(GoodRelay(port_, rng), "");
}

}  // namespace
}  // namespace tarn::test
