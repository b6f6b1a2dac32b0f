// The [operations] extras end to end, on the service binary: the operators'
// listener and its counts, readiness through a drain, the drain's two ends
// (last relay gone, grace over), audit lines, and the listeners' failures.
#include "support/fake_backend.hpp"
#include "support/metrics_scrape.hpp"
#include "support/raw_socket.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

std::optional<HttpAnswer> Get(std::uint16_t port, std::string_view path) {
  auto s = ConnectSoon(port);
  s.Send(fmt::format("GET {} HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n\r\n", path));
  return ReadHttpAnswer(s);
}

// Every sample line of a scrape: "name{labels}" to its value.
std::map<std::string, std::string> Scrape(std::uint16_t port) {
  auto a = Get(port, "/metrics");
  if (!a || a->status != 200) return {};
  return SampleLines(a->body);
}

// The soft limit on open files that process `pid` runs under, from /proc.
std::string SoftFileLimit(pid_t pid) {
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  return "";
}

// The service with a fake backend that answers by token, and a fake VNC server.
class Operations : public ::testing::Test {
 protected:
  Operations()
      : backend_([this](const RecordedRequest& r) {
          auto has = [&r](std::string_view t) {
            return r.body.find(std::string("token=") + std::string(t) + "&") != std::string::npos;
          };
          if (has("good")) return HttpReply(200, R"({"status":"success","msg":")" + vnc_.address() + R"("})");
          if (has("deadvnc")) return HttpReply(200, R"({"status":"success","msg":")" + dead_vnc_ + R"("})");
          if (has("err")) return HttpReply(500, "down");
          if (has("bad")) return HttpReply(200, "not json");
          return HttpReply(200, R"({"status":"fail","msg":"no"})");
        }) {
    Listener gone;
    dead_vnc_ = gone.address();
  }

  void Start(std::string_view operations) {
    port_ = FreePort();
    metrics_ = FreePort();
    const std::string conf =
        fmt::format("[websocket]\nport = {}\nserver = {}\nkey = k\n[operations]\nmetrics = 127.0.0.1:{}\n{}", port_,
                    backend_.Url(), metrics_, operations);
    service_.emplace(TARN_BINARY, conf);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(service_->StdoutLine()) << "the banner";
  }

  // A viewer admitted and relayed to the fake VNC server, both ends connected.
  struct Relay {
    RawSocket viewer;
    RawSocket vnc;
  };
  std::optional<Relay> OpenRelay(std::string_view name = "alice") {
    auto viewer = ConnectSoon(port_);
    viewer.Send(UpgradeRequest(fmt::format("/websockify?name={}&token=good&time=1", name)));
    auto answer = ReadHttpAnswer(viewer);
    if (!answer || answer->status != 101) return std::nullopt;
    auto vnc = vnc_.Accept();
    if (!vnc) return std::nullopt;
    return Relay{std::move(viewer), std::move(*vnc)};
  }

  // A viewer request that is answered with a plain HTTP status.
  int Refused(std::string_view query) {
    auto s = ConnectSoon(port_);
    s.Send(UpgradeRequest(fmt::format("/websockify?{}", query)));
    auto a = ReadHttpAnswer(s);
    return a ? a->status : -1;
  }

  int Readyz() {
    auto a = Get(metrics_, "/readyz");
    return a ? a->status : -1;
  }

  // Waits until /readyz answers `status`; the last answer.
  int ReadyzBecomes(int status) {
    int got = -1;
    for (int i = 0; i < 100 && (got = Readyz()) != status; ++i) std::this_thread::sleep_for(20ms);
    return got;
  }

  void Signal(int sig) { ASSERT_EQ(::kill(service_->pid(), sig), 0); }

  Listener vnc_;
  std::string dead_vnc_;
  FakeBackend backend_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_ = 0;
  std::optional<ServiceProcess> service_;
};

const std::string kCloseFrame = std::string("\x88\x07\x03\xE8", 4) + "close";

TEST_F(Operations, MetricsCountEveryOutcomeAndEveryByte) {
  Start("address = 127.0.0.1\n");
  auto health = Get(metrics_, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto page = Get(metrics_, "/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->HasHeader("Content-Type: text/plain; version=0.0.4")) << page->head;
  EXPECT_NE(page->body.find("# TYPE tarnbox_wsvnc_dial_seconds histogram\n"), std::string::npos);
  // without [fleet] the store's and the fleet's series are not there at all, nor without a viewer rule the rules'
  for (const char* absent :
       {"tarnbox_wsvnc_store_", "tarnbox_wsvnc_fleet_", "tarnbox_wsvnc_clipboard_", "tarnbox_wsvnc_view_only_"})
    EXPECT_EQ(page->body.find(absent), std::string::npos) << absent;
  // the viewers' port keeps its own routes only
  auto s = ConnectSoon(port_);
  s.Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
  auto main_metrics = ReadHttpAnswer(s);
  ASSERT_TRUE(main_metrics);
  EXPECT_EQ(main_metrics->status, 404);

  EXPECT_EQ(Refused("name=n"), 200);
  EXPECT_EQ(Refused("name=r&token=no&time=1"), 200);
  EXPECT_EQ(Refused("name=e&token=err&time=1"), 200);
  EXPECT_EQ(Refused("name=b&token=bad&time=1"), 200);
  {
    auto viewer = ConnectSoon(port_);
    viewer.Send(UpgradeRequest("/websockify?name=d&token=deadvnc&time=1"));
    auto a = ReadHttpAnswer(viewer);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 101);
    auto f = ReadFrame(viewer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8) << "the failed dial is told on the WebSocket";
  }

  auto relay = OpenRelay();
  ASSERT_TRUE(relay);
  relay->vnc.Send(std::string(5000, 'v'));
  std::size_t got = 0;
  while (got < 5000) {
    auto f = ReadDataFrame(relay->viewer);
    ASSERT_TRUE(f);
    got += f->payload.size();
  }
  relay->viewer.Send(MakeFrame(2, "abc") + MakeFrame(2, "") + MakeFrame(1, "defghij"));
  EXPECT_EQ(relay->vnc.Read(10), "abcdefghij");

  auto live = Scrape(metrics_);
  EXPECT_EQ(live["tarnbox_wsvnc_relays_open"], "1");
  EXPECT_EQ(live["tarnbox_wsvnc_relays_total"], "1");

  relay->viewer.Send(MakeFrame(8, ClosePayload(1000, "bye")));
  ASSERT_TRUE(relay->vnc.WaitClosed());
  std::map<std::string, std::string> m;
  for (int i = 0; i < 100; ++i) {
    m = Scrape(metrics_);
    if (m["tarnbox_wsvnc_relays_open"] == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  const std::map<std::string, std::string> want = {
      {"tarnbox_wsvnc_relays_open", "0"},
      {"tarnbox_wsvnc_relays_total", "1"},
      {R"(tarnbox_wsvnc_admissions_total{outcome="success"})", "2"},
      {R"(tarnbox_wsvnc_admissions_total{outcome="refused"})", "1"},
      {R"(tarnbox_wsvnc_admissions_total{outcome="backend_error"})", "1"},
      {R"(tarnbox_wsvnc_admissions_total{outcome="bad_reply"})", "1"},
      {R"(tarnbox_wsvnc_admissions_total{outcome="no_token"})", "1"},
      {"tarnbox_wsvnc_dial_failures_total", "1"},
      {"tarnbox_wsvnc_backend_calls_in_flight", "0"},
      {"tarnbox_wsvnc_backend_calls_max", "256"},
      {"tarnbox_wsvnc_ready", "1"},
      {"tarnbox_wsvnc_backend_call_seconds_count", "5"},
      {R"(tarnbox_wsvnc_backend_call_seconds_bucket{le="+Inf"})", "5"},
      {"tarnbox_wsvnc_dial_seconds_count", "2"},
      {R"(tarnbox_wsvnc_dial_seconds_bucket{le="+Inf"})", "2"},
      {R"(tarnbox_wsvnc_relay_bytes_total{direction="to_vnc"})", "10"},
      {R"(tarnbox_wsvnc_relay_bytes_total{direction="to_viewer"})", "5000"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(m[name], value) << name;
  // both loopback dials take far less than a second
  EXPECT_EQ(m[R"(tarnbox_wsvnc_dial_seconds_bucket{le="1"})"], "2");
  EXPECT_GE(std::stod(m["process_open_fds"]), 3);
  // the service raised its own soft limit at the start: the page shows the raised one
  const std::string soft = SoftFileLimit(service_->pid());
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(m["process_max_fds"], soft == "unlimited" ? std::to_string(RLIM_INFINITY) : soft);
  EXPECT_GT(std::stod(m["process_resident_memory_bytes"]), 1e6);
  const double started = std::stod(m["process_start_time_seconds"]);
  const auto now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GE(started, now - 120);
}

// Calls beyond the cap wait for a place and count as under way: the figure
// may pass the cap, which is what an operator must see.
TEST_F(Operations, BackendCallsUnderWayAgainstTheirCap) {
  Start("max_backend_calls = 2\n");
  backend_.HoldRepliesUntil(100, 2000ms);
  std::vector<RawSocket> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(ConnectSoon(port_));
    viewers.back().Send(UpgradeRequest(fmt::format("/websockify?name=w{}&token=no&time=1", i)));
  }
  std::map<std::string, std::string> m;
  for (int i = 0; i < 100; ++i) {
    m = Scrape(metrics_);
    if (m["tarnbox_wsvnc_backend_calls_in_flight"] == "3") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(m["tarnbox_wsvnc_backend_calls_in_flight"], "3");
  EXPECT_EQ(m["tarnbox_wsvnc_backend_calls_max"], "2");
  EXPECT_EQ(backend_.Requests().size(), 2u) << "the third call waits for a place";

  for (auto& v : viewers) {
    auto a = ReadHttpAnswer(v, 5000ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  for (int i = 0; i < 100 && Scrape(metrics_)["tarnbox_wsvnc_backend_calls_in_flight"] != "0"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Scrape(metrics_)["tarnbox_wsvnc_backend_calls_in_flight"], "0");
}

TEST_F(Operations, DrainEndsWhenTheLastRelayEnds) {
  Start("drain = 30\n");
  auto relay = OpenRelay();
  ASSERT_TRUE(relay);
  // a keep-alive connection waiting for its next request
  auto idle = ConnectSoon(port_);
  idle.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = ReadHttpAnswer(idle);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 404);
  EXPECT_EQ(Readyz(), 200);
  EXPECT_EQ(Scrape(metrics_)["tarnbox_wsvnc_ready"], "1");

  Signal(SIGTERM);
  ASSERT_EQ(ReadyzBecomes(503), 503);
  EXPECT_EQ(Scrape(metrics_)["tarnbox_wsvnc_ready"], "0") << "the page says what /readyz says";
  EXPECT_TRUE(idle.WaitClosed(2000ms)) << "an idle connection closes";
  EXPECT_THROW(RawSocket::Connect(port_), std::runtime_error) << "no more accepting";
  auto health = Get(metrics_, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << "the process still serves";

  // the relay goes on both ways
  relay->vnc.Send("more");
  auto f = ReadDataFrame(relay->viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "more");
  relay->viewer.Send(MakeFrame(2, "abc"));
  EXPECT_EQ(relay->vnc.Read(3), "abc");
  EXPECT_FALSE(service_->WaitExit(200ms));

  relay->vnc.Close();
  auto close = ReadFrame(relay->viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(service_->WaitExit(3000ms), 0) << "long before the 30 s of grace";
}

// A viewer whose backend call is out when the signal comes is still let in.
TEST_F(Operations, DrainWaitsForAViewerStillBeingAdmitted) {
  Start("drain = 30\n");
  backend_.HoldRepliesUntil(2, 1000ms);
  auto viewer = ConnectSoon(port_);
  viewer.Send(UpgradeRequest("/websockify?name=late&token=good&time=1"));
  for (int i = 0; i < 100 && backend_.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend_.Requests().size(), 1u);
  Signal(SIGTERM);
  ASSERT_EQ(ReadyzBecomes(503), 503);

  auto answer = ReadHttpAnswer(viewer, 3000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  auto vnc = vnc_.Accept();
  ASSERT_TRUE(vnc);
  vnc->Send("hello");
  auto f = ReadDataFrame(viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "hello");
  vnc->Close();
  EXPECT_EQ(service_->WaitExit(3000ms), 0);
}

TEST_F(Operations, GraceOverClosesTheRelaysLeft) {
  Start("drain = 1\n");
  auto first = OpenRelay("a");
  auto second = OpenRelay("b");
  ASSERT_TRUE(first && second);
  const auto signalled = std::chrono::steady_clock::now();
  Signal(SIGTERM);
  EXPECT_FALSE(service_->WaitExit(500ms)) << "the grace runs";
  first->vnc.Send("still");
  auto f = ReadDataFrame(first->viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still");

  for (auto* r : {&*first, &*second}) {
    EXPECT_EQ(r->viewer.Read(kCloseFrame.size(), 3000ms), kCloseFrame);
    EXPECT_TRUE(r->viewer.WaitClosed());
    EXPECT_TRUE(r->vnc.WaitClosed());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
  EXPECT_EQ(service_->WaitExit(3000ms), 0);
}

TEST_F(Operations, SecondSignalEndsTheGraceAtOnce) {
  Start("drain = 30\n");
  auto relay = OpenRelay();
  ASSERT_TRUE(relay);
  Signal(SIGTERM);
  ASSERT_EQ(ReadyzBecomes(503), 503);
  Signal(SIGINT);
  EXPECT_EQ(relay->viewer.Read(kCloseFrame.size(), 3000ms), kCloseFrame);
  EXPECT_TRUE(relay->vnc.WaitClosed());
  EXPECT_EQ(service_->WaitExit(3000ms), 0);
}

TEST_F(Operations, AuditPrintsEachRelaysCloseLine) {
  Start("audit = true\n");
  auto relay = OpenRelay();
  ASSERT_TRUE(relay);
  EXPECT_EQ(service_->StdoutLine(), "[alice] Success Message " + vnc_.address());
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(::getsockname(relay->viewer.fd(), reinterpret_cast<sockaddr*>(&me), &len), 0);
  const std::string viewer = fmt::format("127.0.0.1:{}", ntohs(me.sin_port));

  relay->viewer.Send(MakeFrame(8, ClosePayload(1000, "bye")));
  auto line = service_->StdoutLine();
  ASSERT_TRUE(line);
  const std::regex form("close VNC: source=(.*), target=(.*), duration=(.*), from=(.*), err=(.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, form)) << *line;
  EXPECT_EQ(m[1], viewer);
  EXPECT_EQ(m[2], vnc_.address());
  EXPECT_TRUE(std::regex_match(m[3].str(), std::regex(R"(([0-9.]+(ms|µs|ns))|([0-9]+m)?[0-9.]+s)"))) << m[3];
  EXPECT_EQ(m[4], viewer);
  EXPECT_EQ(m[5], "[1000]bye");
  EXPECT_FALSE(service_->StdoutLine(300ms)) << "the relay's other diagnostics stay silent";
}

TEST(OperationsOff, WithoutADrainASignalEndsTheProcessAtOnce) {
  ServiceProcess p(TARN_BINARY, fmt::format("[websocket]\nport = {}\n", FreePort()));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.StdoutLine());
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.WaitExit(), 128 + SIGTERM);
}

TEST(OperationsOff, ListenerAndSectionFailuresExitWithStatus1) {
  Listener taken;
  const auto free_port = FreePort();
  const struct {
    std::string label;
    std::string conf;
    std::string stderr_line;
    int stdout_lines;  // the banner, or nothing when the section did not read
  } cases[] = {
      {"bad key", fmt::format("[websocket]\nport = {}\n[operations]\ndrain = -1\n", free_port),
       R"(conf.ini [operations] drain: "-1" is not a number of seconds from 0 to 1000000000)", 0},
      {"main address taken", fmt::format("[websocket]\nport = {}\n[operations]\naddress = 127.0.0.1\n", taken.port()),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken.port()), 6},
      {"bad viewer rule", fmt::format("[websocket]\nport = {}\n[sessions]\nclipboard = sideways\n", free_port),
       R"(conf.ini [sessions] clipboard: "sideways" is not one of both, to_server, to_viewer or none)", 0},
      {"metrics address taken",
       fmt::format("[websocket]\nport = {}\n[operations]\nmetrics = 127.0.0.1:{}\n", free_port, taken.port()),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken.port()), 6},
  };
  for (const auto& c : cases) {
    ServiceProcess p(TARN_BINARY, c.conf);
    EXPECT_EQ(p.StderrLine(), c.stderr_line) << c.label;
    EXPECT_EQ(p.WaitExit(), 1) << c.label;
    int lines = 0;
    while (p.StdoutLine(100ms)) ++lines;
    EXPECT_EQ(lines, c.stdout_lines) << c.label;
  }
}

// The [sessions] section on the live service: the operators' sessions API,
// the origins gate and the targets check, with their counts.
class Sessions : public Operations {
 protected:
  std::optional<HttpAnswer> Call(std::string_view method, std::string_view path, std::string_view auth) {
    auto s = ConnectSoon(metrics_);
    s.Send(fmt::format("{} {} HTTP/1.1\r\nHost: ops\r\n{}Connection: close\r\n\r\n", method, path,
                       auth.empty() ? std::string() : fmt::format("Authorization: {}\r\n", auth)));
    return ReadHttpAnswer(s);
  }
  int Status(std::string_view method, std::string_view path, std::string_view auth = "Bearer s3cret") {
    auto a = Call(method, path, auth);
    return a ? a->status : -1;
  }
};

// The id of the listed session whose name is `name` (the first), or 0.
std::uint64_t IdOf(const std::string& listing, std::string_view name) {
  const std::regex one(R"re(\{"id":([0-9]+),"name":"([^"]*)")re");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), one); it != std::sregex_iterator(); ++it)
    if ((*it)[2].str() == name) return std::stoull((*it)[1].str());
  return 0;
}

TEST_F(Sessions, OperatorListsAndEndsRelays) {
  Start("[sessions]\nadmin_token = s3cret\n");
  auto alice = OpenRelay("alice");
  auto bob1 = OpenRelay("bob");
  auto bob2 = OpenRelay("bob");
  ASSERT_TRUE(alice && bob1 && bob2);
  alice->viewer.Send(MakeFrame(2, "abcd"));
  ASSERT_EQ(alice->vnc.Read(4), "abcd");

  const struct {
    const char* method;
    const char* path;
    const char* auth;
    int status;
  } refused[] = {
      {"GET", "/sessions", "", 401},
      {"GET", "/sessions", "Bearer s3cre", 401},
      {"GET", "/sessions", "Bearer s3cret2", 401},
      {"GET", "/sessions", "Basic s3cret", 401},
      {"DELETE", "/sessions/1", "", 401},
      {"DELETE", "/sessions?name=bob", "Bearer wrong", 401},
      {"DELETE", "/sessions/999999", "Bearer s3cret", 404},
      {"DELETE", "/sessions/abc", "Bearer s3cret", 404},
  };
  for (const auto& c : refused) EXPECT_EQ(Status(c.method, c.path, c.auth), c.status) << c.method << " " << c.path;

  auto list = Call("GET", "/sessions", "Bearer s3cret");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_TRUE(list->HasHeader("Content-Type: application/json")) << list->head;
  const std::regex alice_entry(
      R"(\{"id":[0-9]+,"name":"alice","client":"127\.0\.0\.1:[0-9]+","target":")" + vnc_.address() +
      R"(","started":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z","idle_seconds":0,"bytes_to_vnc":4,"bytes_to_viewer":0\})");
  EXPECT_TRUE(std::regex_search(list->body, alice_entry)) << list->body;
  // as many as the metrics count open
  const std::regex id_key("\"id\":");
  const auto listed =
      std::distance(std::sregex_iterator(list->body.begin(), list->body.end(), id_key), std::sregex_iterator());
  EXPECT_EQ(listed, 3);
  EXPECT_EQ(Scrape(metrics_)["tarnbox_wsvnc_relays_open"], "3");

  const std::uint64_t id = IdOf(list->body, "alice");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Status("DELETE", fmt::format("/sessions/{}", id)), 204);
  auto close = ReadDataFrame(alice->viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, ClosePayload(1008, "closed by the operator"));
  EXPECT_TRUE(alice->vnc.WaitClosed());
  EXPECT_EQ(Status("DELETE", fmt::format("/sessions/{}", id)), 404);

  auto by_name = Call("DELETE", "/sessions?name=bob", "Bearer s3cret");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->status, 200);
  EXPECT_EQ(by_name->body, "{\"closed\":2}\n");
  for (auto* r : {&*bob1, &*bob2}) {
    auto f = ReadDataFrame(r->viewer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, ClosePayload(1008, "closed by the operator"));
  }
  for (int i = 0; i < 100 && Scrape(metrics_)["tarnbox_wsvnc_relays_open"] != "0"; ++i)
    std::this_thread::sleep_for(20ms);
  auto empty = Call("GET", "/sessions", "Bearer s3cret");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "[]\n");
  // the token is never printed
  while (auto line = service_->StdoutLine(200ms)) EXPECT_EQ(line->find("s3cret"), std::string::npos) << *line;
}

TEST_F(Sessions, WithoutATokenTheRoutesDoNotExist) {
  Start("[sessions]\nidle_timeout = 15m\n");
  EXPECT_EQ(Status("GET", "/sessions"), 404);
  EXPECT_EQ(Status("DELETE", "/sessions/1"), 404);
  // and the metrics page keeps its outcomes as without the section
  EXPECT_EQ(Scrape(metrics_).count(R"(tarnbox_wsvnc_admissions_total{outcome="origin_denied"})"), 0u);
}

TEST_F(Sessions, OriginsAndTargetsRefuseAndAreCounted) {
  Start(
      "[sessions]\norigins = https://console.example.com, https://*.corp.example\ntargets = 10.0.0.0/8:*, "
      "localhost:1\n");
  const auto calls_before = backend_.Requests().size();
  const struct {
    const char* origin;  // empty: none sent
    int status;
  } origin_cases[] = {{"", 403}, {"https://evil.example", 403}, {"http://console.example.com", 403}};
  for (const auto& c : origin_cases) {
    auto s = ConnectSoon(port_);
    s.Send(UpgradeRequest("/websockify?name=o&token=good&time=1",
                          *c.origin ? fmt::format("Origin: {}\r\n", c.origin) : std::string()));
    auto a = ReadHttpAnswer(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.origin;
    EXPECT_EQ(a->body, "websocket: request origin not allowed") << c.origin;
  }
  EXPECT_EQ(backend_.Requests().size(), calls_before) << "refused before the backend is asked";

  // an allowed page, and a target (127.0.0.1) that no rule allows: nothing is dialled
  auto viewer = ConnectSoon(port_);
  viewer.Send(UpgradeRequest("/websockify?name=t&token=good&time=1", "Origin: https://a.b.corp.example\r\n"));
  auto a = ReadHttpAnswer(viewer);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 101);
  auto close = ReadFrame(viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1011, "cannot connect to the backend"));
  EXPECT_FALSE(vnc_.Accept(300ms)) << "the denied target was dialled";

  const auto m = Scrape(metrics_);
  EXPECT_EQ(m.at(R"(tarnbox_wsvnc_admissions_total{outcome="origin_denied"})"), "3");
  EXPECT_EQ(m.at(R"(tarnbox_wsvnc_admissions_total{outcome="target_denied"})"), "1");
  EXPECT_EQ(m.at(R"(tarnbox_wsvnc_admissions_total{outcome="success"})"), "1");
  EXPECT_EQ(m.at("tarnbox_wsvnc_dial_failures_total"), "0");
}

// The rules' counts are on the page, from zero, once a rule is set or the
// backend may set one; a section with neither leaves them off.
TEST_F(Sessions, RuleCountsAreShownWhenARuleMayApply) {
  const struct {
    const char* sessions;
    bool shown;
  } cases[] = {
      {"clipboard = to_server\n", true},
      {"view_only = true\n", true},
      {"limits_from_backend = true\n", true},
      {"clipboard = both\nclipboard_max_bytes = 0\nshared = as_viewer\n", false},
  };
  for (const auto& c : cases) {
    Start(fmt::format("[sessions]\n{}", c.sessions));
    const auto m = Scrape(metrics_);
    ASSERT_FALSE(m.empty()) << c.sessions;
    for (const char* sample : {R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_server",reason="rule"})",
                               R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_server",reason="size"})",
                               R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_viewer",reason="rule"})",
                               R"(tarnbox_wsvnc_clipboard_dropped_total{direction="to_viewer",reason="size"})",
                               "tarnbox_wsvnc_view_only_input_dropped_total"}) {
      if (c.shown)
        EXPECT_EQ(m.count(sample) ? m.at(sample) : "absent", "0") << c.sessions << sample;
      else
        EXPECT_EQ(m.count(sample), 0u) << c.sessions << sample;
    }
  }
}

// With [clients] limits too, a page the origins refuse spends none of its
// client's allowance, and an allowed one is then limited as without origins.
TEST_F(Sessions, OriginsComeBeforeTheClientLimits) {
  Start("[sessions]\norigins = https://console.example.com\n[clients]\nadmissions_per_client = 1/m, 1\n");
  const auto upgrade = [this](std::string_view origin) {
    auto s = ConnectSoon(port_);
    s.Send(UpgradeRequest("/websockify?name=o&token=good&time=1", fmt::format("Origin: {}\r\n", origin)));
    auto a = ReadHttpAnswer(s);
    return a ? a->status : -1;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(upgrade("https://evil.example"), 403) << i;
  EXPECT_EQ(upgrade("https://console.example.com"), 101) << "the bucket's one token was spent by a refused page";
  EXPECT_TRUE(vnc_.Accept());
  EXPECT_EQ(upgrade("https://console.example.com"), 429);
  EXPECT_EQ(upgrade("https://evil.example"), 403) << "the origin is answered first";

  const auto m = Scrape(metrics_);
  EXPECT_EQ(m.at(R"(tarnbox_wsvnc_admissions_total{outcome="origin_denied"})"), "4");
  EXPECT_EQ(m.at(R"(tarnbox_wsvnc_limited_total{reason="rate"})"), "1");
  EXPECT_EQ(m.at(R"(tarnbox_wsvnc_admissions_total{outcome="success"})"), "1");
}

}  // namespace
}  // namespace tarn::test
