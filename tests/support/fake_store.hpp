// A fake of the shared store: a loopback TCP listener that reads commands in
// the store's protocol and answers each with whatever bytes the test's
// script gives, then maybe closes; an empty answer stalls. Runs on the
// test's io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {

class FakeStore {
 public:
  struct Answer {
    std::string bytes;   // sent as they are; empty: nothing, the command stalls
    bool close = false;  // then the fake's side ends (a FIN); what comes in later is read and dropped
    bool reset = false;  // then the connection is reset (an RST)
  };
  using Script = std::function<Answer(const std::vector<std::string>& command)>;

  FakeStore(boost::asio::io_context& ioc, Script script) : state_(std::make_shared<State>(ioc, std::move(script))) {
    namespace ip = boost::asio::ip;
    state_->acceptor.open(ip::tcp::v4());
    state_->acceptor.bind({ip::make_address("127.0.0.1"), 0});
    state_->acceptor.listen();
    boost::asio::co_spawn(ioc, Accept(state_), boost::asio::detached);
  }
  ~FakeStore() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& s : state_->sockets) s->close(ec);
  }
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  // Every command received so far, in order, across connections.
  const std::vector<std::vector<std::string>>& commands() const { return state_->commands; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  struct State {
    State(boost::asio::io_context& ioc, Script s) : acceptor(ioc), script(std::move(s)) {}
    boost::asio::ip::tcp::acceptor acceptor;
    Script script;
    std::list<std::shared_ptr<Socket>> sockets;
    std::vector<std::vector<std::string>> commands;
  };

  // One whole command ("*N" then N bulk strings) off the front of `in`; nothing while it is incomplete.
  static std::optional<std::vector<std::string>> TakeCommand(std::string& in) {
    std::size_t pos = 0;
    auto number = [&](char kind) -> std::optional<long> {
      if (pos >= in.size() || in[pos] != kind) return std::nullopt;
      const std::size_t end = in.find("\r\n", pos);
      if (end == std::string::npos) return std::nullopt;
      long v = 0;
      std::from_chars(in.data() + pos + 1, in.data() + end, v);
      pos = end + 2;
      return v;
    };
    const auto count = number('*');
    if (!count) return std::nullopt;
    std::vector<std::string> command;
    for (long i = 0; i < *count; ++i) {
      const auto len = number('$');
      if (!len || in.size() < pos + static_cast<std::size_t>(*len) + 2) return std::nullopt;
      command.emplace_back(in, pos, static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len) + 2;
    }
    in.erase(0, pos);
    return command;
  }

  static boost::asio::awaitable<void> Accept(std::shared_ptr<State> st) {
    for (;;) {
      auto sock = std::make_shared<Socket>(st->acceptor.get_executor());
      auto [ec] = co_await st->acceptor.async_accept(*sock, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      st->sockets.push_back(sock);
      boost::asio::co_spawn(st->acceptor.get_executor(), Serve(st, sock), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> Serve(std::shared_ptr<State> st, std::shared_ptr<Socket> sock) {
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::string in;
    char buf[4096];
    bool closed = false;
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(boost::asio::buffer(buf), use_tuple);
      if (ec) co_return;
      if (closed) continue;
      in.append(buf, n);
      while (auto command = TakeCommand(in)) {
        st->commands.push_back(*command);
        const Answer a = st->script(*command);
        if (!a.bytes.empty()) {
          auto [wec, wn] = co_await boost::asio::async_write(*sock, boost::asio::buffer(a.bytes), use_tuple);
          if (wec) co_return;
        }
        boost::system::error_code cec;
        if (a.reset) {
          sock->set_option(boost::asio::socket_base::linger(true, 0), cec);
          sock->close(cec);
          co_return;
        }
        if (a.close) {
          sock->shutdown(Socket::shutdown_send, cec);
          closed = true;
          break;
        }
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarn::test
