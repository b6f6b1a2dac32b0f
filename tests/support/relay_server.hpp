// A relay handler behind a real HTTP server on a loopback port, run by two
// threads, with a logger that records every line for the test to read.
#pragma once

#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

// Puts a relay handler, its router and an HTTP server on one io_context whose two threads do the
// serving while the test's own thread watches. The two sides meet in the recorded log lines,
// guarded by one mutex, and in whatever state a test polls through Eventually. FixedResolver
// supplies the GetBackend callback for the ProxyConfig that goes into the constructor.
class RecordingLogger : public relay::Logger {
 public:
  void Debugf(const std::string& m) override { Add("DEBUG " + m); }
  void Errorf(const std::string& m) override { Add("ERROR " + m); }
  void Infof(const std::string& m) override { Add("INFO " + m); }
  void Warnf(const std::string& m) override { Add("WARN " + m); }

  // The first line holding `part`, waiting for it up to `timeout`.
  std::string WaitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::unique_lock lk(mu_);
    std::string found;
    // The predicate scans from the first line on every wake-up, so a line logged before the call
    // matches at once. On a time-out the result is empty.
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }

  int Count(std::string_view part) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Counts lines, not occurrences: a line holding `part` twice adds one.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  void Add(std::string m) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RelayServer {
 public:
  explicit RelayServer(relay::ProxyConfig cfg, bool with_logger = true, net::HttpServerOptions options = {})
      : logger_(std::make_shared<RecordingLogger>()), server_(ioc_, router_, options) {
    // A logger already in cfg wins, and then log() records nothing from the handler.
    if (with_logger && !cfg.Logger) cfg.Logger = logger_;
    handler_ = relay::NewWebsocketVncProxyHandler(ioc_.get_executor(), std::move(cfg));
    router_.Handle("/websockify", [h = handler_](net::HttpExchange& ex) { return h->ServeHTTP(ex); });
    // Listening comes before the threads start: port() is usable once the constructor returns, and
    // a throw here leaves no running thread behind.
    if (auto err = server_.Listen(0)) throw std::runtime_error(err.text());
    // Spawned before run(), which would return at once on an io_context without work.
    boost::asio::co_spawn(server_.executor(), server_.Serve(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RelayServer() {
    server_.Stop();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return server_.LocalPort(); }
  relay::WebsocketVncProxyHandler& handler() { return *handler_; }
  RecordingLogger& log() { return *logger_; }

  // Polls until `pred` holds or the time runs out.
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so even a zero timeout tests `pred` once.
    return pred();
  }

 private:
  // Declared first and so destroyed last, after the server and handler that use it.
  boost::asio::io_context ioc_;
  std::shared_ptr<RecordingLogger> logger_;
  net::HttpRouter router_;
  net::HttpServer server_;
  std::shared_ptr<relay::WebsocketVncProxyHandler> handler_;
  std::vector<std::thread> threads_;
};

// A resolver that always names the same address and counts its calls.
struct FixedResolver {
  std::string addr;
  // Shared, so copies of the resolver and of its callbacks add to one count.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  relay::GetBackendFunc Func() const {
    // The coroutine reads its captures from the closure, which must outlive the awaitable; the
    // count rises when that is awaited.
    return [addr = addr, calls = calls](const net::HttpRequest&) -> boost::asio::awaitable<relay::BackendAnswer> {
      calls->fetch_add(1);
      relay::BackendAnswer answer;
      answer.addr = addr;
      co_return answer;
    };
  }
};

}  // namespace tarn::test
