// A fake management backend for tests: an HTTP listener on 127.0.0.1 that
// records every raw request and answers with whatever bytes the test says.
// It runs its own io_context on its own thread; the destructor stops it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  // In arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, matched without regard to case; "" if absent.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

// What the fake sends back: raw bytes, written after an optional delay.
// With hold_open the connection then stays open until the client leaves;
// with reset it is then closed with a reset instead.
struct FakeReply {
  std::string raw;
  std::chrono::milliseconds delay{0};
  bool hold_open = false;
  bool reset = false;
};

// A complete HTTP/1.1 reply with a Content-Length and "Connection: close".
inline FakeReply HttpReply(int status, std::string body = {}, std::string extra_headers = {}) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n";
  raw += extra_headers;
  raw += "\r\n";
  raw += body;
  return FakeReply{std::move(raw)};
}

// Splits a form body at "&" and decodes "+" and %XX, keeping the order.
inline std::vector<std::pair<std::string, std::string>> FormPairs(std::string_view body) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out.push_back(' ');
      } else if (in[i] == '%' && i + 2 < in.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(in[i]);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return pairs;
}

class FakeBackend {
 public:
  using Responder = std::function<FakeReply(const RecordedRequest&)>;

  explicit FakeBackend(Responder responder)
      : responder_(std::move(responder)),
        acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        gate_(ctx_) {
    boost::asio::co_spawn(ctx_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }

  ~FakeBackend() {
    ctx_.stop();
    thread_.join();
  }

  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  // Replies wait until `n` requests are in (or `bound` has passed), so a test
  // can see that n calls were in flight at once.
  void HoldRepliesUntil(std::size_t n, std::chrono::milliseconds bound) {
    // The gate belongs to the listener's thread: arm it there.
    auto armed = std::make_shared<std::promise<void>>();
    auto done = armed->get_future();
    boost::asio::post(ctx_, [this, armed, n, bound] {
      gate_.expires_after(bound);
      std::lock_guard lock(mu_);
      hold_until_ = n;
      armed->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Accepted() const { return accepted_.load(); }
  std::size_t PeakInFlight() const { return peak_.load(); }

 private:
  boost::asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      boost::asio::co_spawn(ctx_, Serve(std::move(sock)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket sock) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    std::string buf;
    auto [ec, head_len] = co_await boost::asio::async_read_until(sock, boost::asio::dynamic_buffer(buf), "\r\n\r\n",
                                                                 as_tuple(use_awaitable));
    if (ec) co_return;
    RecordedRequest req = ParseHead(std::string_view(buf).substr(0, head_len));
    const std::size_t want = std::stoul("0" + req.Header("Content-Length"));
    if (buf.size() - head_len < want) {
      auto [ec2, n] = co_await boost::asio::async_read(sock, boost::asio::dynamic_buffer(buf),
                                                       boost::asio::transfer_exactly(want - (buf.size() - head_len)),
                                                       as_tuple(use_awaitable));
      if (ec2) co_return;
    }
    req.body = buf.substr(head_len, want);

    std::size_t count = 0;
    std::size_t hold = 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      count = requests_.size();
      hold = hold_until_;
    }
    const std::size_t now = ++in_flight_;
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    if (hold > 0) {
      if (count >= hold) {
        gate_.cancel();
      } else {
        co_await gate_.async_wait(as_tuple(use_awaitable));
      }
    }

    FakeReply reply = responder_(req);
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer t(ctx_, reply.delay);
      co_await t.async_wait(as_tuple(use_awaitable));
    }
    co_await boost::asio::async_write(sock, boost::asio::buffer(reply.raw), as_tuple(use_awaitable));
    --in_flight_;
    if (reply.reset) {
      boost::system::error_code ignored;
      // linger 0: close sends a reset; a client already gone changes nothing
      sock.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
      co_return;
    }
    if (reply.hold_open) {
      // Reads until the client gives up and closes.
      char sink[512];
      for (;;) {
        auto [rec, n] = co_await sock.async_read_some(boost::asio::buffer(sink), as_tuple(use_awaitable));
        if (rec) break;
      }
    }
    boost::system::error_code ignored;
    // The client may already be gone; the reply is written either way.
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  static RecordedRequest ParseHead(std::string_view head) {
    RecordedRequest req;
    auto next_line = [&head]() {
      const std::size_t end = head.find("\r\n");
      std::string_view line = head.substr(0, end);
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
      return line;
    };
    std::string_view start = next_line();
    const std::size_t s1 = start.find(' ');
    const std::size_t s2 = start.find(' ', s1 + 1);
    req.method = start.substr(0, s1);
    req.target = start.substr(s1 + 1, s2 - s1 - 1);
    req.version = start.substr(s2 + 1);
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    return req;
  }

  Responder responder_;
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer gate_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::size_t hold_until_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace tarn::test
