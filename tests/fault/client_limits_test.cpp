// The [clients] limits on the service binary under hostile traffic: one
// address floods the route with tokens the backend refuses while honest
// viewers from other addresses keep opening relays. The flood is banned
// after its refusals and answered 429 without asking the backend; the
// honest viewers never see a limit.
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

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

namespace asio = boost::asio;

// A connection to the service from `from`, one of the loopback addresses (127/8).
std::optional<RawSocket> ConnectFrom(const char* from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return RawSocket(fd);
}

// A port the service can bind on every address: picked as it binds, without
// SO_REUSEADDR, so that no socket of an earlier flood still waits on it.
std::uint16_t FreeServicePort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin6_port) : 0;
}

// An upgraded viewer from `from` (with `fields` in its request), or why not.
std::variant<RawSocket, std::string> OpenRelay(const char* from, std::uint16_t port, const std::string& name,
                                               const std::string& fields = "") {
  auto v = ConnectFrom(from, port);
  if (!v) return fmt::format("cannot connect from {}: {}", from, std::strerror(errno));
  v->Send(UpgradeRequest(fmt::format("/websockify?name={}&time=1&token=t", name), fields));
  auto a = ReadHttpAnswer(*v, 10s);
  if (!a) return std::string("no answer to the upgrade");
  if (a->status != 101) return fmt::format("upgrade answered {}", a->status);
  return std::move(*v);
}

// One honest viewer: admitted, a message echoed back, a normal close.
std::string HonestRelay(const char* from, std::uint16_t port) {
  auto opened = OpenRelay(from, port, "good");
  if (auto* why = std::get_if<std::string>(&opened)) return *why;
  auto& v = std::get<RawSocket>(opened);
  const std::string payload(700, 'h');
  if (!v.Send(MakeFrame(2, payload))) return "send failed";
  std::string back;
  while (back.size() < payload.size()) {
    auto f = ReadDataFrame(v, 5s);
    if (!f) return "no echo";
    back += f->payload;
  }
  if (back != payload) return "bytes changed";
  v.Send(MakeFrame(8, ClosePayload(1000, "")));
  if (!v.WaitClosed(5s)) return "not closed";
  return {};
}

class ClientLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RaiseOwnDescriptorLimit(4096));
    port_ = FreeServicePort();
    ASSERT_NE(port_, 0);
  }
  void Start(const std::string& clients) {
    metrics_port_ = FreeServicePort();
    service_.emplace(TARN_BINARY,
                     fmt::format("[websocket]\nport = {}\nserver = {}\nkey = k\n[operations]\naudit = true\nmetrics = "
                                 "127.0.0.1:{}\n[clients]\n{}",
                                 port_, backend_.Url(), metrics_port_, clients));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(service_->StdoutLine()) << "no banner";
    // the banner comes before the listener opens
    const auto by = std::chrono::steady_clock::now() + 15s;
    bool up = false;
    while (!(up = ConnectFrom("127.0.0.1", port_).has_value()) && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(up) << "not listening: " << service_->StderrLine(100ms).value_or("(nothing on standard error)");
  }

  EchoServer echo_;
  std::atomic<int> flood_calls_{0};
  FakeBackend backend_{[this](const RecordedRequest& r) {
    std::string name;
    for (const auto& [k, v] : FormPairs(r.body))
      if (k == "name") name = v;
    if (name == "good") return HttpReply(200, R"({"status":"success","msg":")" + echo_.address() + R"("})");
    ++flood_calls_;
    auto reply = HttpReply(200, R"({"status":"fail","msg":"bad token"})");
    reply.delay = 50ms;
    return reply;
  }};
  // The value of one sample line of the metrics page; -1 when it is missing.
  long Metric(const std::string& sample) {
    auto s = ConnectFrom("127.0.0.1", metrics_port_);
    if (!s) return -1;
    s->Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string page;
    if (!s->ReadToClose(page, 5s)) return -1;
    const auto at = page.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::stol(page.substr(at + sample.size() + 2));
  }

  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
  std::optional<ServiceProcess> service_;
};

TEST_F(ClientLimits, HonestClientsKeepOpeningRelaysWhileOneAddressFloods) {
  ASSERT_NO_FATAL_FAILURE(Start("max_relays_per_client = 3\nadmissions_per_client = 5/s, 10\nban = 5/60s, 300s\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> limited{0}, limited_well_formed{0}, other{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t) {
    flooders.emplace_back([&] {
      while (!stop) {
        auto s = ConnectFrom("127.0.0.66", port_);
        if (!s) continue;
        s->Send(UpgradeRequest("/websockify?name=flood&time=1&token=guess"));
        auto a = ReadHttpAnswer(*s, 10s);
        if (a && a->status == 429) {
          ++limited;
          if (a->HasHeader("Connection: close") && a->head.find("Retry-After: ") != std::string::npos &&
              a->body.empty())
            ++limited_well_formed;
        } else {
          ++other;
        }
        // the service closes first, so that no port of ours waits out TIME_WAIT for later listeners to trip on
        s->WaitClosed(5s);
      }
    });
  }
  std::atomic<int> honest_ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> honest;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    honest.emplace_back([&, from] {
      // each honest viewer opens relays one after another, slower than its bucket refills
      for (int i = 0; i < 12; ++i) {
        const std::string why = HonestRelay(from, port_);
        if (why.empty()) {
          ++honest_ok;
        } else {
          std::lock_guard lk(mu);
          failures.push_back(fmt::format("{} #{}: {}", from, i, why));
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  for (auto& t : honest) t.join();
  stop = true;
  for (auto& t : flooders) t.join();

  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
  EXPECT_EQ(honest_ok, 48);
  // the flood asked the backend until its fifth refusal, plus what was in flight then
  EXPECT_GE(flood_calls_, 5);
  EXPECT_LE(flood_calls_, 5 + 4);
  EXPECT_GT(limited, 100);
  EXPECT_EQ(limited_well_formed, limited);
  // every 429 counted by its reason, and the flood's refusals among the outcomes
  const long by_rate = Metric(R"(tarnbox_wsvnc_limited_total{reason="rate"})");
  const long by_ban = Metric(R"(tarnbox_wsvnc_limited_total{reason="banned"})");
  const long by_relays = Metric(R"(tarnbox_wsvnc_limited_total{reason="relays"})");
  EXPECT_GT(by_ban, 0);
  EXPECT_EQ(by_rate + by_ban + by_relays, limited);
  EXPECT_EQ(Metric("tarnbox_wsvnc_forwarded_rejected_total"), 0);
  EXPECT_EQ(Metric(R"(tarnbox_wsvnc_admissions_total{outcome="refused"})"), flood_calls_.load());
  // the ban's line on standard error, with its time stamp in front
  bool ban_line = false;
  while (auto line = service_->StampedStderrLine(2s)) {
    if (line->ends_with(" client 127.0.0.66 banned for 300s after 5 refused admissions")) ban_line = true;
  }
  EXPECT_TRUE(ban_line);
}

TEST_F(ClientLimits, OpenRelaysPerClientAtTheEdge) {
  ASSERT_NO_FATAL_FAILURE(Start("max_relays_per_client = 3\n"));
  std::vector<RawSocket> open;
  for (int i = 0; i < 3; ++i) {
    auto r = OpenRelay("127.0.0.7", port_, "good");
    ASSERT_TRUE(std::holds_alternative<RawSocket>(r)) << std::get<std::string>(r);
    open.push_back(std::move(std::get<RawSocket>(r)));
  }
  auto fourth = ConnectFrom("127.0.0.7", port_);
  ASSERT_TRUE(fourth);
  fourth->Send(UpgradeRequest("/websockify?name=good&time=1&token=t"));
  auto a = ReadHttpAnswer(*fourth, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 429);
  EXPECT_TRUE(a->HasHeader("Retry-After: 1")) << a->head;
  EXPECT_TRUE(a->HasHeader("Connection: close")) << a->head;
  EXPECT_TRUE(fourth->WaitClosed(5s));
  // another address is not held back
  EXPECT_EQ(HonestRelay("127.0.0.8", port_), "");
  // a relay that ends gives its place back
  open.back().Send(MakeFrame(8, ClosePayload(1000, "")));
  ASSERT_TRUE(open.back().WaitClosed(5s));
  open.pop_back();
  std::string why = "not tried";
  for (int i = 0; i < 100 && !why.empty(); ++i) {
    why = HonestRelay("127.0.0.7", port_);
    if (!why.empty()) std::this_thread::sleep_for(20ms);  // the relay's end reaches the table just after the close
  }
  EXPECT_EQ(why, "");
  // the audit line names the viewer's address
  bool audited = false;
  while (auto line = service_->StdoutLine(2s)) {
    if (line->starts_with("close VNC: source=127.0.0.8:")) audited = true;
  }
  EXPECT_TRUE(audited);
}

// Behind a trusted proxy each forwarded client has limits of its own, and
// the audit line names it; a peer that is not trusted is itself the client.
TEST_F(ClientLimits, ForwardedClientsAreLimitedApart) {
  ASSERT_NO_FATAL_FAILURE(Start("trusted_proxies = 127.0.0.1/32\nmax_relays_per_client = 1\n"));
  const auto relay = [&](const char* from, const char* forwarded) {
    return OpenRelay(from, port_, "good", fmt::format("X-Forwarded-For: {}\r\n", forwarded));
  };
  auto first = relay("127.0.0.1", "203.0.113.1");
  ASSERT_TRUE(std::holds_alternative<RawSocket>(first)) << std::get<std::string>(first);
  auto second = relay("127.0.0.1", "198.51.100.1, 203.0.113.2");
  ASSERT_TRUE(std::holds_alternative<RawSocket>(second)) << std::get<std::string>(second);
  auto again = relay("127.0.0.1", "203.0.113.1");
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  EXPECT_EQ(std::get<std::string>(again), "upgrade answered 429");
  // from an untrusted peer the header names nobody: the peer is the client, with a place of its own
  auto untrusted = relay("127.0.0.9", "203.0.113.1");
  ASSERT_TRUE(std::holds_alternative<RawSocket>(untrusted)) << std::get<std::string>(untrusted);
  for (auto* v : {&first, &second, &untrusted}) {
    auto& s = std::get<RawSocket>(*v);
    s.Send(MakeFrame(8, ClosePayload(1000, "")));
    EXPECT_TRUE(s.WaitClosed(5s));
  }
  std::vector<std::string> sources;
  while (auto line = service_->StdoutLine(2s)) {
    if (line->starts_with("close VNC: source=")) sources.push_back(line->substr(18, line->find(',') - 18));
  }
  std::sort(sources.begin(), sources.end());
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_TRUE(sources[0].starts_with("127.0.0.9:")) << sources[0];
  EXPECT_EQ(sources[1], "203.0.113.1");
  EXPECT_EQ(sources[2], "203.0.113.2");
}

}  // namespace
}  // namespace tarn::test
