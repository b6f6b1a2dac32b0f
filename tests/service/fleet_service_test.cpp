// [fleet] on the binary: three instances and one real store. The sessions
// API of any instance lists and ends the relays of all; a killed instance's
// relays leave the list within its lease; while the store is down open relays
// go on, a closed instance refuses new viewers and is not ready, an open one
// serves, and on the store's return the records are written again. The
// metrics page shows the store's round trips and failures and the fleet's
// relays.
#include "support/fake_backend.hpp"
#include "support/metrics_scrape.hpp"
#include "support/raw_socket.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `done` up to `limit`, asking every 25 ms; whether it came.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One instance: the viewers' port, the operators' port, the process.
struct Instance {
  std::string name;
  std::uint16_t port = 0;
  std::uint16_t ops = 0;
  std::optional<ServiceProcess> process;
  std::string fleet_line;
};

class Fleet : public ::testing::Test {
 protected:
  Fleet()
      : redis_(RedisOptions{.password = "", .user = {"tarn", "on", ">st0re-pw", "~*", "&*", "+@all"}, .tls = false}),
        backend_([this](const RecordedRequest& r) {
          // the token "bad" is refused, every other admitted
          for (const auto& [k, v] : FormPairs(r.body))
            if (k == "token" && v == "bad") return HttpReply(200, R"({"status":"fail","msg":"no"})");
          return HttpReply(200, R"({"status":"success","msg":")" + vnc_.address() + R"("})");
        }) {}

  // Starts an instance named `name`; `extra` lines go into its [fleet], `sections_`
  // (whole sections, or lines of [sessions] first) after the rest.
  Instance& Start(const std::string& name, const std::string& extra = "") {
    auto& in = instances_.emplace_back(std::make_unique<Instance>());
    in->name = name;
    in->port = FreePort();
    in->ops = FreePort();
    const std::string conf = fmt::format(
        "[websocket]\nport = {}\nserver = {}\nkey = k\n[operations]\nmetrics = 127.0.0.1:{}\n"
        "[sessions]\nadmin_token = s3cret\n{}[fleet]\nstore = {}\ninstance = {}\nlease = 3s\n{}{}",
        in->port, backend_.Url(), in->ops, sessions_, redis_.Url("tarn:st0re-pw@"), name, extra, sections_);
    in->process.emplace(TARN_BINARY, conf);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(in->process->StdoutLine()) << "the banner";
    in->fleet_line = in->process->StdoutLine().value_or("");
    // an admission before the store answers is this instance's alone
    EXPECT_TRUE(Eventually([&] { return StoreUp(*in) == "1"; })) << name << "'s store is up";
    return *in;
  }

  struct Relay {
    RawSocket viewer;
    RawSocket vnc;
  };
  // A viewer of `name` relayed through `in`; the VNC end as the fake server took it.
  std::optional<Relay> Open(const Instance& in, std::string_view name) {
    auto viewer = ConnectSoon(in.port);
    viewer.Send(UpgradeRequest(fmt::format("/websockify?name={}&token=t&time=1", name)));
    auto answer = ReadHttpAnswer(viewer);
    if (!answer || answer->status != 101) return std::nullopt;
    auto vnc = vnc_.Accept();
    if (!vnc) return std::nullopt;
    return Relay{std::move(viewer), std::move(*vnc)};
  }

  // The HTTP status of a viewer's admission through `in` (101 when admitted).
  std::optional<HttpAnswer> Admission(const Instance& in, std::string_view query = "name=late&token=t&time=1") {
    auto viewer = ConnectSoon(in.port);
    viewer.Send(UpgradeRequest(fmt::format("/websockify?{}", query)));
    return ReadHttpAnswer(viewer);
  }

  std::optional<HttpAnswer> Call(const Instance& in, std::string_view method, std::string_view path) {
    auto s = ConnectSoon(in.ops);
    s.Send(fmt::format("{} {} HTTP/1.1\r\nHost: ops\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n",
                       method, path));
    return ReadHttpAnswer(s);
  }
  std::string List(const Instance& in, std::string_view query = "") {
    auto a = Call(in, "GET", fmt::format("/sessions{}", query));
    return a && a->status == 200 ? a->body : std::string("<no answer>");
  }
  // `in`'s metrics page; empty when it did not answer.
  std::string MetricsPage(const Instance& in) {
    auto s = ConnectSoon(in.ops);
    s.Send("GET /metrics HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n\r\n");
    auto a = ReadHttpAnswer(s);
    return a && a->status == 200 ? a->body : std::string();
  }
  // The store's gauge on `in`'s metrics page: "1", "0", or "" when the page has none.
  std::string StoreUp(const Instance& in) {
    const std::string page = MetricsPage(in);
    const std::regex sample("\ntarnbox_wsvnc_store_up ([01])\n");
    std::smatch m;
    return std::regex_search(page, m, sample) ? m[1].str() : "";
  }
  int Readyz(const Instance& in) {
    auto s = ConnectSoon(in.ops);
    s.Send("GET /readyz HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n\r\n");
    auto a = ReadHttpAnswer(s);
    return a ? a->status : -1;
  }

  std::string sessions_;  // more lines of [sessions]
  std::string sections_;  // whole sections after [fleet]
  RedisServer redis_;
  Listener vnc_;
  FakeBackend backend_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

// A sample's value on a scraped page; -1 when the page lacks it.
long long Value(const std::map<std::string, std::string>& page, const std::string& sample) {
  const auto it = page.find(sample);
  return it == page.end() ? -1 : std::stoll(it->second);
}

std::string ErrorsOf(std::string_view kind) {
  return fmt::format("tarnbox_wsvnc_store_errors_total{{kind=\"{}\"}}", kind);
}

// The id the listing gives the first relay of `name`, such as "3@a"; empty when none.
std::string IdOf(const std::string& listing, std::string_view name) {
  const std::regex one(R"re(\{"id":"([0-9]+@[a-z]+)","instance":"[a-z]+","name":"([^"]*)")re");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), one); it != std::sregex_iterator(); ++it)
    if ((*it)[2].str() == name) return (*it)[1].str();
  return "";
}

TEST_F(Fleet, AnyInstanceListsAndEndsTheRelaysOfAll) {
  Instance& a = Start("a");
  Instance& b = Start("b");
  Instance& c = Start("c");
  // the store's password is never printed
  EXPECT_NE(a.fleet_line.find("tarn:***@127.0.0.1"), std::string::npos) << a.fleet_line;
  EXPECT_NE(a.fleet_line.find("instance a"), std::string::npos) << a.fleet_line;

  auto alice = Open(a, "alice");
  auto bob_b = Open(b, "bob");
  auto bob_c = Open(c, "bob");
  ASSERT_TRUE(alice && bob_b && bob_c);
  std::string listing;
  ASSERT_TRUE(Eventually([&] { return Count(listing = List(c), "\"id\":") == 3; })) << listing;
  const std::regex remote_bob(
      R"re(\{"id":"[0-9]+@b","instance":"b","name":"bob","client":"127\.0\.0\.1:[0-9]+","target":")re" +
      vnc_.address() + R"re(","started":"[0-9-]+T[0-9:]+Z"\})re");
  EXPECT_TRUE(std::regex_search(listing, remote_bob)) << listing;
  // the answering instance's own relay has its counts
  EXPECT_NE(listing.find(R"("instance":"c","name":"bob")"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"bytes_to_vnc\":0"), std::string::npos) << listing;

  EXPECT_EQ(Count(List(a, "?instance=b"), "\"id\":"), 1u);
  EXPECT_EQ(Count(List(a, "?name=bob"), "\"id\":"), 2u);
  EXPECT_EQ(Count(List(a, "?name=bob&instance=c"), "\"id\":"), 1u);
  EXPECT_EQ(List(a, "?instance=nowhere"), "[]\n");

  // by id, from an instance that does not run it
  const std::string alice_id = IdOf(listing, "alice");
  ASSERT_FALSE(alice_id.empty()) << listing;
  const auto started = Clock::now();
  auto ended = Call(c, "DELETE", "/sessions/" + alice_id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 204) << ended->body;
  auto close = ReadDataFrame(alice->viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1008, "closed by the operator"));
  EXPECT_LT(Clock::now() - started, 1500ms);
  for (const char* gone : {"/sessions/999@b", "/sessions/1@nowhere", "/sessions/abc"}) {
    auto a404 = Call(a, "DELETE", gone);
    ASSERT_TRUE(a404);
    EXPECT_EQ(a404->status, 404) << gone;
  }

  // by name, from an instance that runs none of them: both closed when the answer comes
  auto by_name = Call(a, "DELETE", "/sessions?name=bob");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->status, 200);
  EXPECT_EQ(by_name->body, "{\"closed\":2}\n");
  for (auto* r : {&*bob_b, &*bob_c}) {
    auto f = ReadDataFrame(r->viewer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, ClosePayload(1008, "closed by the operator"));
  }
  EXPECT_TRUE(Eventually([&] { return List(b) == "[]\n"; })) << List(b);
}

TEST_F(Fleet, AKilledInstancesRelaysLeaveTheListAndFreeTheirPlacesWithinItsLease) {
  sessions_ = "max_sessions_per_name = 1\n";
  Instance& a = Start("a");
  Instance& b = Start("b");
  auto carol = Open(b, "carol");
  ASSERT_TRUE(carol);
  ASSERT_TRUE(Eventually([&] { return Count(List(a), "\"instance\":\"b\"") == 1; })) << List(a);
  auto full = Admission(a, "name=carol&token=t&time=1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 429) << "b's session holds carol's one place";
  ASSERT_EQ(::kill(b.process->pid(), SIGKILL), 0);
  const auto killed = Clock::now();
  // a lease of 3 s, renewed every second: gone within 3 s, and some room for a busy machine
  EXPECT_TRUE(Eventually([&] { return List(a) == "[]\n"; }, 6000ms)) << List(a);
  EXPECT_GT(Clock::now() - killed, 1000ms) << "gone before its lease could have run out";
  // and its place with it: carol is admitted on a
  std::optional<Relay> again;
  EXPECT_TRUE(Eventually([&] { return (again = Open(a, "carol")).has_value(); }, 6000ms));
}

TEST_F(Fleet, WhileTheStoreIsDownRelaysGoOnAndEachModeDoesAsSaid) {
  Instance& closed = Start("closed", "when_store_down = closed\n");
  Instance& open = Start("open");
  ASSERT_TRUE(Eventually([&] { return Readyz(closed) == 200; }));
  auto dave = Open(closed, "dave");
  ASSERT_TRUE(dave);
  ASSERT_TRUE(Eventually([&] { return Count(List(open), "\"instance\":\"closed\"") == 1; })) << List(open);

  EXPECT_EQ(StoreUp(open), "1");
  redis_.Kill();
  ASSERT_TRUE(Eventually([&] { return Readyz(closed) == 503; }));
  EXPECT_EQ(StoreUp(closed), "0");
  auto refused = Admission(closed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(refused->HasHeader("Retry-After: 1")) << refused->head;
  // the open instance serves and stays ready
  EXPECT_EQ(Readyz(open), 200);
  auto erin = Open(open, "erin");
  EXPECT_TRUE(erin);
  // the relay that was open goes on both ways
  dave->viewer.Send(MakeFrame(2, "ping"));
  EXPECT_EQ(dave->vnc.Read(4), "ping");
  dave->vnc.Send("pong");
  auto frame = ReadDataFrame(dave->viewer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "pong");

  // back, empty: the instances write their records again and the closed one admits
  redis_.Restart();
  EXPECT_TRUE(Eventually([&] { return Readyz(closed) == 200; }));
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string l = List(closed);
        return Count(l, "\"name\":\"dave\"") == 1 && Count(l, "\"name\":\"erin\"") == 1;
      },
      5000ms))
      << List(closed);
  auto admitted = Admission(closed);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 101);
}

// The store stopped (SIGSTOP) for several leases, then let go: no relay is
// dropped, the closed instance refuses and is not ready while the open one
// serves, and both lists converge within 5 s of the store's return. The
// stall is TARN_STORE_STALL_SECONDS long (10 by default; 60 for the long run).
TEST_F(Fleet, AStoreStoppedForLongDropsNoRelayAndTheFleetConverges) {
  const char* env = std::getenv("TARN_STORE_STALL_SECONDS");
  const auto stall = std::chrono::seconds(env ? std::max(1, std::atoi(env)) : 10);
  Instance& closed = Start("closed", "when_store_down = closed\n");
  Instance& open = Start("open");
  auto before_closed = Open(closed, "v1");
  auto before_open = Open(open, "v2");
  ASSERT_TRUE(before_closed && before_open);
  ASSERT_TRUE(Eventually([&] { return Count(List(open), "\"id\":") == 2; })) << List(open);

  redis_.Pause();
  const auto stopped = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Readyz(closed) == 503; })) << "the closed instance is not ready";
  std::optional<Relay> during;
  int rounds = 0;
  while (Clock::now() - stopped < stall) {
    // every relay carries bytes both ways, whatever the store does
    for (Relay* r : {&*before_closed, &*before_open}) {
      const std::string up = fmt::format("up{}", rounds), down = fmt::format("down{}", rounds);
      r->viewer.Send(MakeFrame(2, up));
      ASSERT_EQ(r->vnc.Read(up.size()), up) << "round " << rounds;
      r->vnc.Send(down);
      auto f = ReadDataFrame(r->viewer);
      ASSERT_TRUE(f) << "round " << rounds;
      ASSERT_EQ(f->payload, down);
    }
    EXPECT_EQ(Readyz(open), 200);
    auto refused = Admission(closed);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // the open instance admits, on its own limits and list, and its operators see its own relays
    if (!during) during = Open(open, "v3");
    EXPECT_NE(List(open), "<no answer>");
    ++rounds;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(during);

  redis_.Resume();
  const auto back = Clock::now();
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string a = List(closed), b = List(open);
        return Count(a, "\"id\":") == 3 && Count(b, "\"id\":") == 3;
      },
      5000ms))
      << List(closed) << List(open);
  EXPECT_LT(Clock::now() - back, 5500ms);
  EXPECT_TRUE(Eventually([&] { return Readyz(closed) == 200; }));
  auto admitted = Admission(closed);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 101);
}

// A large fleet's list comes a page at a time: each page names the next in a
// Link header that keeps the filters, until the last; ids in the listing's order.
TEST_F(Fleet, TheListComesAPageAtATime) {
  Instance& a = Start("a");
  Instance& b = Start("b");
  std::vector<Relay> open;
  for (const char* name : {"p", "p", "q", "p"}) open.push_back(std::move(*Open(a, name)));
  for (const char* name : {"p", "p"}) open.push_back(std::move(*Open(b, name)));
  ASSERT_TRUE(Eventually([&] { return Count(List(b), "\"id\":") == 6; })) << List(b);

  const std::regex id(R"re("id":"([0-9]+)@([a-z]+)")re");
  const std::regex next(R"re(Link: <([^>]+)>; rel="next"\r\n)re");
  std::vector<std::pair<std::string, int>> seen;  // instance, number
  std::vector<std::size_t> sizes;
  std::string path = "/sessions?name=p&limit=2";
  for (int page = 0; page < 10 && !path.empty(); ++page) {
    auto answer = Call(b, "GET", path);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << path << "\n" << answer->body;
    std::size_t n = 0;
    for (auto it = std::sregex_iterator(answer->body.begin(), answer->body.end(), id); it != std::sregex_iterator();
         ++it, ++n)
      seen.emplace_back((*it)[2].str(), std::stoi((*it)[1].str()));
    sizes.push_back(n);
    std::smatch m;
    path = std::regex_search(answer->head, m, next) ? m[1].str() : "";
    if (!path.empty()) {
      EXPECT_NE(path.find("name=p"), std::string::npos) << path;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a relay on two pages";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == "a"; }), 3);

  for (const char* bad : {"/sessions?limit=0", "/sessions?limit=10001", "/sessions?limit=x", "/sessions?after=x@a",
                          "/sessions?after=-1"}) {
    auto refused = Call(a, "GET", bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
}

// [clients] held fleet-wide: a client's relays are counted wherever they run,
// and refusals on different instances add up to a ban that all of them hold.
TEST_F(Fleet, AClientsRelaysAndBanAreCountedAcrossInstances) {
  sections_ = "[clients]\nmax_relays_per_client = 2\nban = 3/60s, 60s\n";
  // what is shown here is the sharing, not the store's deadline: room for a busy machine
  Instance& a = Start("a", "store_timeout = 2s\n");
  Instance& b = Start("b", "store_timeout = 2s\n");
  Instance& c = Start("c", "store_timeout = 2s\n");
  auto one = Open(a, "u1");
  auto two = Open(b, "u2");
  ASSERT_TRUE(one && two);
  auto third = Admission(c);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429) << "no instance holds more than two relays of one client, the fleet neither";
  EXPECT_TRUE(third->HasHeader("Retry-After: 1")) << third->head;
  // a relay ends: its place is free on every instance
  two->viewer.Send(MakeFrame(8, std::string("\x03\xe8", 2), true));
  std::optional<Relay> again;
  EXPECT_TRUE(Eventually([&] { return (again = Open(c, "u3")).has_value(); }));

  // the relays end; then one refusal on each instance (asked again while a place is still
  // taken), so that none of them alone has seen three
  one.reset();
  again.reset();
  for (Instance* in : {&a, &b, &c}) {
    EXPECT_TRUE(Eventually([&] {
      auto refused = Admission(*in, "name=x&token=bad&time=1");
      return refused && refused->status != 429 && refused->status != 101;
    })) << in->name;
  }
  // the instance whose refusal was the third says so
  const auto until = Clock::now() + 5s;
  bool said = false;
  while (!said && Clock::now() < until)
    for (Instance* in : {&a, &b, &c})
      if (auto line = in->process->StderrLine(20ms))
        said = said || line->find("client 127.0.0.1 banned for 60s after 3 refused admissions") != std::string::npos;
  ASSERT_TRUE(said);
  // and every instance refuses the client: asked without a token, which only a ban holds back,
  // each has seen two requests of its own, so the ban is the fleet's
  const std::regex ban_wait("Retry-After: (5[0-9]|60)\r\n");
  for (Instance* in : {&a, &b, &c}) {
    auto banned = Admission(*in, "name=late");
    ASSERT_TRUE(banned);
    EXPECT_EQ(banned->status, 429) << in->name << " holds the ban";
    EXPECT_TRUE(std::regex_search(banned->head, ban_wait)) << banned->head;
  }
}

// [sessions] max_sessions_per_name under [fleet]: one name's sessions counted
// across instances; refuse answers 429, replace ends the oldest wherever it runs.
TEST_F(Fleet, ANamesSessionsAreCappedAcrossInstances) {
  sessions_ = "max_sessions_per_name = 1\n";
  Instance& refuse = Start("a", "store_timeout = 2s\n");
  sessions_ += "when_name_full = replace\n";
  Instance& replace = Start("b", "store_timeout = 2s\n");
  auto first = Open(refuse, "alice");
  ASSERT_TRUE(first);
  auto full = Admission(refuse, "name=alice&token=t&time=1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 429);
  EXPECT_TRUE(full->HasHeader("Retry-After: 10")) << full->head;
  EXPECT_EQ(full->body, "alice holds 1 sessions, the most it may\n");
  // other names are apart
  EXPECT_TRUE(Open(refuse, "bob"));

  // the replacing instance admits alice, and her session on the other instance ends
  const auto started = Clock::now();
  auto newer = Open(replace, "alice");
  ASSERT_TRUE(newer);
  auto close = ReadDataFrame(first->viewer);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1008, "replaced by a newer session"));
  EXPECT_LT(Clock::now() - started, 1500ms);
  EXPECT_TRUE(Eventually([&] { return Count(List(refuse, "?name=alice"), "\"id\":") == 1; }))
      << List(refuse, "?name=alice");
}

TEST_F(Fleet, TheMetricsPageShowsTheStoresRoundTripsAndFailuresAndTheFleetsRelays) {
  Instance& a = Start("a");
  Instance& b = Start("b");
  auto ann = Open(a, "ann");
  auto bea = Open(b, "bea");
  auto bob = Open(b, "bob");
  ASSERT_TRUE(ann && bea && bob);
  // counted at each renewal (every second with a lease of 3 s): each instance sees the fleet's three
  std::map<std::string, std::string> m;
  for (const Instance* in : {&a, &b}) {
    EXPECT_TRUE(Eventually([&] {
      return Value(m = SampleLines(MetricsPage(*in)), "tarnbox_wsvnc_fleet_sessions") == 3;
    })) << in->name
        << ": " << Value(m, "tarnbox_wsvnc_fleet_sessions");
  }

  const std::string page = MetricsPage(a);
  m = SampleLines(page);
  EXPECT_NE(page.find("# TYPE tarnbox_wsvnc_store_seconds histogram\n"), std::string::npos);
  const long long count = Value(m, "tarnbox_wsvnc_store_seconds_count");
  EXPECT_GT(count, 0);
  // from a tenth of a millisecond to a second, cumulative, the last the count
  const std::regex bucket(R"re(\ntarnbox_wsvnc_store_seconds_bucket\{le="([^"]+)"\} ([0-9]+))re");
  std::vector<std::string> bounds;
  long long below = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), bucket); it != std::sregex_iterator(); ++it) {
    bounds.push_back((*it)[1].str());
    const long long n = std::stoll((*it)[2].str());
    EXPECT_GE(n, below) << "le=" << bounds.back();
    below = n;
  }
  EXPECT_EQ(bounds, (std::vector<std::string>{"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
                                              "0.025", "0.05", "0.1", "0.25", "0.5", "1", "+Inf"}));
  EXPECT_EQ(below, count);
  for (const char* kind : {"connect", "timeout", "protocol", "closed", "error_reply"})
    EXPECT_GE(Value(m, ErrorsOf(kind)), 0) << kind;

  // killed: both of a's connections end, and each reconnect is refused
  const long long closed = Value(m, ErrorsOf("closed"));
  const long long connect = Value(m, ErrorsOf("connect"));
  redis_.Kill();
  EXPECT_TRUE(Eventually([&] {
    m = SampleLines(MetricsPage(a));
    return Value(m, ErrorsOf("closed")) == closed + 2 && Value(m, ErrorsOf("connect")) > connect;
  })) << "closed "
      << Value(m, ErrorsOf("closed")) << ", connect " << Value(m, ErrorsOf("connect"));
  EXPECT_EQ(Value(m, "tarnbox_wsvnc_store_up"), 0);
  // the last count stays while the store is away
  EXPECT_EQ(Value(m, "tarnbox_wsvnc_fleet_sessions"), 3);

  // back, then stopped: the next renewal's command waits past its deadline
  redis_.Restart();
  ASSERT_TRUE(Eventually([&] { return StoreUp(a) == "1"; }));
  const long long timeout = Value(SampleLines(MetricsPage(a)), ErrorsOf("timeout"));
  redis_.Pause();
  EXPECT_TRUE(Eventually([&] { return Value(m = SampleLines(MetricsPage(a)), ErrorsOf("timeout")) > timeout; }))
      << Value(m, ErrorsOf("timeout"));
  redis_.Resume();
}

}  // namespace
}  // namespace tarn::test
