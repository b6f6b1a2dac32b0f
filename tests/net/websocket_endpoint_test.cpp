// The WebSocket endpoint on a real socket pair: what a receive delivers when
// the pongs it owes cannot be written.
#include "net/websocket_endpoint.hpp"
#include "support/raw_socket.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace tarn::test {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct PongCase {
  const char* name;
  std::string stream;                  // what the viewer sends, taken in one read
  std::vector<std::string> delivered;  // what the first receive hands over
  bool first_fails;
};
void PrintTo(const PongCase& c, std::ostream* os) { *os << c.name; }

class PongUnwritable : public ::testing::TestWithParam<PongCase> {};

TEST_P(PongUnwritable, MessagesOfTheReadAreDeliveredAndTheNextReceiveFails) {
  const PongCase& c = GetParam();
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket viewer(ioc);
  viewer.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  server.non_blocking(true);
  // every write of ours fails from here on, the pong's first
  server.shutdown(tcp::socket::shutdown_send);
  asio::write(viewer, asio::buffer(c.stream));
  // loopback delivers within the send: the whole stream waits for one read
  ASSERT_EQ(server.available(), c.stream.size());

  auto conn =
      std::make_shared<net::WebSocketConn>(net::Transport(std::move(server)), 4096, 65535, std::chrono::seconds(10));
  net::Error first, second;
  std::vector<std::string> got;
  bool finished = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<net::WebSocketConn::Message> msgs;
        first = co_await conn->Receive(msgs);
        for (const auto& m : msgs) got.emplace_back(m.payload.begin(), m.payload.end());
        if (!first) second = co_await conn->Receive(msgs);
        finished = true;
        ioc.stop();  // the connection's watchdogs would keep the loop busy until their deadlines
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(finished);
  EXPECT_EQ(got, c.delivered);
  const std::string closed(net::kClosedText);
  if (c.first_fails) {
    EXPECT_EQ(first.text(), closed);
  } else {
    EXPECT_FALSE(first) << first.text();
    EXPECT_EQ(second.text(), closed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PongUnwritable,
    ::testing::Values(
        PongCase{"message_after_ping", MakeFrame(9, "p") + MakeFrame(2, "hello"), {"hello"}, false},
        PongCase{"ping_between_messages", MakeFrame(2, "a") + MakeFrame(9, "p") + MakeFrame(1, "b"), {"a", "b"}, false},
        PongCase{"ping_alone", MakeFrame(9, "p"), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::test
