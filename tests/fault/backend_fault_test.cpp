// A management backend that misbehaves: it hangs, sends more than the cap,
// resets, or answers garbage. Each viewer is refused with its stdout line,
// other viewers go on being admitted, and the relay ends at rest.
#include "fault/fault_support.hpp"
#include "service/backend/backend_resolver.hpp"
#include "service/output/stdout_line.hpp"
#include "service/settings/settings.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace tarn::test {
namespace {

using namespace std::string_literals;

constexpr auto kCallBound = 200ms;
// Admit() asks as this viewer; the fake backend admits it.
const std::string kAdmitted = "a";
const std::string kPath = "/api/nservice/WebSocketService";

// Runs a relay against a scripted backend, with the service's output caught in a pipe. Each test
// starts and ends with an admission that must work, and the descriptor count must come back to the
// one taken at the start, so a fault that leaks a socket or jams the relay fails the test that
// caused it.
class BackendFault : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that a read from the empty pipe returns at once and TakeLine can keep its
    // own deadline.
    ASSERT_EQ(::pipe2(out_, O_NONBLOCK | O_CLOEXEC), 0);
    service::SetOutputFdForTest(out_[1]);
    // a first admission settles what the service keeps open: count after it
    ExpectServes(server, vnc_listener);
    ASSERT_EQ(TakeLine(), "[" + kAdmitted + "] Success Message " + vnc_listener.address());
    fds_at_start = SettledDescriptors();
  }
  // The admission line must be the next one printed, so a test has to take each line it caused;
  // one left over would be read here instead. Output goes back to stdout before the pipe is
  // closed.
  void TearDown() override {
    ExpectAtRest(server, fds_at_start);
    ExpectServes(server, vnc_listener);
    EXPECT_EQ(TakeLine(), "[" + kAdmitted + "] Success Message " + vnc_listener.address());
    ExpectAtRest(server, fds_at_start);
    service::SetOutputFdForTest(-1);
    ::close(out_[0]);
    ::close(out_[1]);
  }

  // The next stdout line of the service, waiting for it a while.
  std::string TakeLine(std::chrono::milliseconds wait = 3s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // One read may bring several lines: from "x\ny\n" the first call returns x, and y stays in
      // printed_ for the next call.
      if (auto nl = printed_.find('\n'); nl != std::string::npos) {
        std::string line = printed_.substr(0, nl);
        printed_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      if (ssize_t n = ::read(out_[0], buf, sizeof buf); n > 0) {
        printed_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Reached only when a read brought nothing, so output already in the pipe is still taken
      // after the deadline.
      if (std::chrono::steady_clock::now() >= until) return "<no line>";
      std::this_thread::sleep_for(5ms);
    }
  }

  // Asks for a relay as viewer `name`; the answer to the upgrade request.
  static std::optional<HttpAnswer> Ask(RawSocket& viewer, const std::string& name) {
    viewer.Send(UpgradeRequest("/websockify?name=" + name + "&time=1&token=t"));
    return ReadHttpAnswer(viewer);
  }

  relay::ProxyConfig Config() {
    relay::ProxyConfig cfg = TestConfig({}, 300ms);
    cfg.GetBackend = service::ResolverFor(backend_client);
    return cfg;
  }

  // What the fake backend answers viewer `name`; kAdmitted goes to the VNC server.
  FakeReply Reply(const RecordedRequest& r) {
    std::string name;
    for (const auto& [k, v] : FormPairs(r.body))
      if (k == "name") name = v;
    if (name == kAdmitted) return HttpReply(200, R"({"status":"success","msg":")" + vnc_listener.address() + R"("})");
    std::lock_guard lk(mu_);
    auto it = replies_.find(name);
    return it == replies_.end() ? HttpReply(500) : it->second;
  }
  void Answer(const std::string& name, FakeReply reply) {
    std::lock_guard lk(mu_);
    replies_[name] = std::move(reply);
  }

  // Order matters: members are built from the top, and the client needs the backend's URL, the
  // server the client. They are destroyed from the bottom, so the server goes before the client
  // and the backend it calls.
  Listener vnc_listener;
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  FakeBackend backend{[this](const RecordedRequest& r) { return Reply(r); }};
  service::BackendClient backend_client{backend.Url(), "fault-key", service::RespOptions{kCallBound, 0}};
  RelayServer server{Config()};
  int fds_at_start = 0;
  int out_[2] = {-1, -1};
  std::string printed_;
};

TEST_F(BackendFault, EachMisbehaviourRefusesTheViewerWithItsLine) {
  const std::string post = "Error Post \"" + backend.Url() + kPath + "\": ";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string line_start;  // after "[name] "
    std::string line_has;
  };
  // line_start must open the line, line_has may stand anywhere in it, and an empty one matches any
  // line. The stalled body promises 100 bytes and stops after 5; the oversized one is 1048577
  // bytes, one past the cap. The s suffix keeps the zero byte inside the binary reply, where a
  // plain literal would be cut short.
  const std::vector<Case> cases{
      {"hangs", FakeReply{"", 0ms, true}, post, "timed out"},
      {"stalls-mid-body", FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"sta", 0ms, true}, "Error ",
       "timed out"},
      {"over-the-cap", HttpReply(200, std::string((1 << 20) + 1, ' ')), "Error response body larger than 1048576 bytes",
       ""},
      {"resets", FakeReply{"", 0ms, false, true}, post, "reset"},
      {"resets-mid-body", FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"st", 0ms, false, true}, "Error ",
       ""},
      {"binary-garbage", FakeReply{"\x16\x03\x01\x00\xff garbage\r\n\r\n"s}, post, ""},
      {"garbage-json", HttpReply(200, "<html>status: success</html>"), "Unmarshal Json Failed: ", ""},
  };
  for (const Case& c : cases) Answer(c.name, c.reply);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket viewer = RawSocket::Connect(server.port());
    const auto start = std::chrono::steady_clock::now();
    auto answer = Ask(viewer, c.name);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << "no answer: the viewer was left waiting";
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->HasHeader("Connection: close")) << answer->head;
    EXPECT_EQ(answer->body, "");
    EXPECT_TRUE(viewer.WaitClosed());
    EXPECT_LT(took, 10 * kCallBound) << "the call outlived its bound";

    const std::string line = TakeLine();
    const std::string prefix = "[" + c.name + "] " + c.line_start;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    // A start that ends in a space leads up to a reason, which must not be missing; the
    // over-the-cap text is complete as it stands.
    if (c.line_start.back() == ' ') {
      EXPECT_GT(line.size(), prefix.size()) << line;
    }
    EXPECT_NE(line.find(c.line_has), std::string::npos) << line;
    EXPECT_EQ(line.find("fault-key"), std::string::npos) << line;
    EXPECT_FALSE(vnc_listener.Accept(0ms)) << "a refused viewer was dialled through";
  }
}

TEST_F(BackendFault, AHangingCallHoldsUpNoOtherViewer) {
  Answer("hangs", FakeReply{"", 0ms, true});
  RawSocket waiting = RawSocket::Connect(server.port());
  waiting.Send(UpgradeRequest("/websockify?name=hangs&time=1&token=t"));
  // SetUp's admission was the first request, so two means that the hanging call has reached the
  // backend before the next viewer asks.
  ASSERT_TRUE(server.Eventually([&] { return backend.Requests().size() == 2; }));

  // admitted and relaying while the other call is still out
  auto [viewer, vnc] = Admit(server, vnc_listener);
  EXPECT_TRUE(RoundTrip(viewer, vnc, "not held up"));
  // The admitted viewer's line comes first; had it queued behind the hanging call, the order would
  // be reversed.
  EXPECT_EQ(TakeLine(), "[" + kAdmitted + "] Success Message " + vnc_listener.address());

  auto answer = ReadHttpAnswer(waiting);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::string line = TakeLine();
  EXPECT_NE(line.find("[hangs] Error Post"), std::string::npos) << line;
  // Opcode 8 with code 1000 is a normal close; the relay must pass the end on to the VNC side.
  viewer.Send(MakeFrame(8, ClosePayload(1000, "")));
  EXPECT_TRUE(vnc.WaitClosed());
}

}  // namespace
}  // namespace tarn::test
