// A viewer that stops reading: what the relay still writes goes out as whole
// frames, in order, with the close answer last and then the TCP close; what
// the viewer sends meanwhile is not read, so the service holds no more for it.
#include "support/raw_socket.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_server.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace tarn::test {
namespace {

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
  return s;
}

// Splits what the service wrote into frames; false when the bytes end inside
// a frame (a frame cut by the close).
bool SplitFrames(std::string_view bytes, std::vector<Frame>& out) {
  while (!bytes.empty()) {
    if (bytes.size() < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    std::size_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (bytes.size() < 4) return false;
      len = (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[2])) << 8) | static_cast<std::uint8_t>(bytes[3]);
      head = 4;
    } else if (len == 127) {
      return false;  // the relay never sends frames this large
    }
    if ((b1 & 0x80) != 0 || bytes.size() < head + len) return false;
    Frame f;
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    f.payload = std::string(bytes.substr(head, len));
    out.push_back(std::move(f));
    bytes.remove_prefix(head + len);
  }
  return true;
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the VNC server streams, built once and before any relay starts: under
// ThreadSanitizer on a loaded machine building it took longer than a sweep.
const std::string& StreamData() {
  static const std::string data = Pattern(32 << 20);
  return data;
}

// Bytes that arrived at a socket and were not read yet.
std::size_t Unread(const RawSocket& s) {
  int n = 0;
  ::ioctl(s.fd(), FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// The VNC server streams until its connection is closed (or the test ends).
struct Streamer {
  explicit Streamer(RawSocket& vnc) : data(StreamData()), fd(vnc.fd()) {
    thread = std::thread([&vnc, this] { vnc.Send(data); });
  }
  ~Streamer() {
    ::shutdown(fd, SHUT_RDWR);  // a send still blocked returns
    thread.join();
  }
  const std::string& data;
  int fd;
  std::thread thread;
};

struct EndCase {
  const char* name;
  std::string last;          // what the viewer sends after holding back
  std::string close_answer;  // the close payload the service must end with
  std::string err;           // in the close line
};

class HeldBackViewer : public ::testing::TestWithParam<EndCase> {};

// The viewer reads nothing while the VNC server streams, sends a ping, lets a
// sweep ping queue up too, then ends; a half-written data frame is on the wire
// all that time.
TEST_P(HeldBackViewer, EveryFrameArrivesWholeAndTheAnswerComesLast) {
  const auto& c = GetParam();
  StreamData();
  // the sweep pings 4 s after the start; the write stalls at once and its
  // deadline (5 s) leaves a second for the viewer to start reading on a
  // loaded machine (a 450 ms margin was missed under AddressSanitizer)
  Relay r(5000ms);
  // a second viewer that reads: its ping tells when the sweep has passed
  auto [witness, witness_vnc] = Admit(r.server, r.vnc_listener);
  r.viewer.SetReceiveBuffer(256 << 10);
  Streamer vnc(r.vnc);
  // the viewer holds data back before it pings, so that the pong queues behind it
  ASSERT_TRUE(RelayServer::Eventually([&] { return Unread(r.viewer) > 100000; }, 10000ms));
  r.viewer.Send(MakeFrame(9, "xyz"));
  auto ping = ReadFrame(witness, 8000ms);
  ASSERT_TRUE(ping && ping->opcode == 9) << "the sweep pings every viewer";
  // the witness's relay leaves the registry only once the sweep's pass has
  // queued every ping (the pass holds the registry), the held-back one's too
  witness.Close();
  ASSERT_TRUE(RelayServer::Eventually([&] { return r.server.handler().RegisteredPeers() == 1; }, 10000ms));
  r.viewer.Send(c.last);

  std::string bytes;
  ASSERT_TRUE(r.viewer.ReadToClose(bytes, 10000ms)) << "the service closes the TCP connection";
  std::vector<Frame> frames;
  EXPECT_TRUE(SplitFrames(bytes, frames)) << "the stream ends inside a frame";
  ASSERT_FALSE(frames.empty());

  std::string data;
  int pongs = 0;
  int pings = 0;
  int closes = 0;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.fin);
    if (f.opcode == 2) data += f.payload;
    if (f.opcode == 10 && f.payload == "xyz") ++pongs;
    if (f.opcode == 9 && f.payload == "ping") ++pings;
    if (f.opcode == 8) ++closes;
  }
  EXPECT_GT(data.size(), 100000u) << "the viewer was held back behind data";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), vnc.data.begin())) << "data frames whole and in order";
  EXPECT_EQ(pongs, 1);
  EXPECT_GE(pings, 1) << "the sweep's ping queued while the viewer was held back";
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(frames.back().opcode, 8);
  if (frames.back().opcode == 8) {
    EXPECT_EQ(frames.back().payload, c.close_answer);
  }

  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(r.viewer.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string line = r.server.log().WaitFor("source=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",");
  EXPECT_NE(line.find("err=" + c.err), std::string::npos) << line;
  EXPECT_TRUE(r.Ended());
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldBackViewer,
                         ::testing::Values(EndCase{"viewer_close", MakeFrame(8, ClosePayload(1000, "bye")),
                                                   ClosePayload(1000, "bye"), "[1000]bye"},
                                           EndCase{"broken_rule", MakeFrame(3, "x"),
                                                   ClosePayload(1003, "Unsupported: Unknown opcode 0x03"),
                                                   "[1003]Unsupported: Unknown opcode 0x03"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every ping is answered inside the receive, so a viewer that pings without
// reading is not read from while its answers wait: the service's memory
// stays flat, and the stalled write ends the relay at its deadline.
TEST(HeldBack, PingingWithoutReadingHoldsNoMoreMemoryAndEndsAtTheWriteDeadline) {
  StreamData();
  Relay r(1000ms);
  r.viewer.SetReceiveBuffer(256 << 10);
  Streamer vnc(r.vnc);
  ASSERT_TRUE(RelayServer::Eventually([&] { return Unread(r.viewer) > 100000; }, 10000ms));
  const std::size_t before = ResidentBytes();
  std::size_t peak = before;

  std::string pings;
  for (int i = 0; i < 512; ++i) pings += MakeFrame(9, std::string(125, 'p'));
  const auto until = std::chrono::steady_clock::now() + 4s;
  std::size_t offset = 0;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < until && r.server.handler().Connections() == 1) {
    const long n = r.viewer.TrySend(std::string_view(pings).substr(offset));
    if (n < 0) break;
    sent += static_cast<std::size_t>(n);
    offset = (offset + static_cast<std::size_t>(n)) % pings.size();
    if (n == 0) std::this_thread::sleep_for(1ms);
    peak = std::max(peak, ResidentBytes());
  }
  EXPECT_TRUE(r.Ended()) << "the stalled write ends the relay";
  const std::string line = r.server.log().WaitFor("close VNC:");
  EXPECT_TRUE(line.find("err=write: i/o timeout") != std::string::npos ||
              line.find("err=the connection has been closed") != std::string::npos)
      << line;
  // the kernel's buffers take what the viewer could push; the service itself
  // grows by no more than a few buffers of its own
  EXPECT_LT(peak - before, std::size_t{16} << 20) << "sent " << sent << " bytes of pings";
}

}  // namespace
}  // namespace tarn::test
