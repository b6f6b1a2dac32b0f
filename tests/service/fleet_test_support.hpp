// What the fleet's tests share: running the test's io_context until an event
// (never past a time limit), the lines a store client writes, a TLS client
// context that trusts one CA, deadlines and store addresses, and what the
// store's counters gained.
#pragma once

#include "service/fleet/store_address.hpp"
#include "service/fleet/store_connection.hpp"
#include "service/fleet/store_counters.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::test {

using namespace std::chrono_literals;

// Runs `ioc` on this thread until `done()` holds; false when `limit` passed first.
inline bool RunUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // a slice at a time: `done` may turn true through another thread's work, with nothing to run here
    ioc.run_one_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    if (ioc.stopped()) ioc.restart();
  }
  return true;
}

// Runs `task` on `ioc` to its end; nothing when it did not end within `limit` or threw.
template <class T>
std::optional<T> RunToEnd(boost::asio::io_context& ioc, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = 10s) {
  auto out = std::make_shared<std::optional<T>>();
  auto ended = std::make_shared<bool>(false);
  boost::asio::co_spawn(ioc, std::move(task), [out, ended](std::exception_ptr e, T v) {
    *ended = true;
    if (!e) *out = std::move(v);
  });
  RunUntil(
      ioc, [&] { return *ended; }, limit);
  return std::move(*out);
}

// The lines a connection or client writes, from any thread.
class LineLog {
 public:
  service::fleet::StoreLineSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ClientContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context that trusts only `ca_pem` and verifies the server.
inline ClientContext ClientContextTrusting(const std::string& ca_pem) {
  ClientContext ctx(SSL_CTX_new(TLS_client_method()));
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
  X509_free(ca);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace tarn::test

namespace tarn::service::fleet {

// OpenSSL writes with write(2): a peer gone raises SIGPIPE, which the service ignores as here
inline const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

inline StoreClock::time_point In(std::chrono::milliseconds d) { return StoreClock::now() + d; }

inline StoreAddress AddressOf(const std::string& url) {
  std::string error;
  auto a = ReadStoreAddress(url, error);
  if (!a) throw std::runtime_error(url + ": " + error);
  return *a;
}

// What the store's counters (of every thread) gained since `before`: the errors, the round trips and their sum.
inline StoreTotals CountedSince(const StoreTotals& before) {
  StoreTotals t = ReadStoreCounters();
  for (std::size_t i = 0; i < kStoreErrorKinds; ++i) t.errors[i] -= before.errors[i];
  for (std::size_t i = 0; i < t.seconds.le.size(); ++i) t.seconds.le[i] -= before.seconds.le[i];
  t.seconds.count -= before.seconds.count;
  t.seconds.sum -= before.seconds.sum;
  return t;
}

// The errors counted, as "kind=n" for each kind with a count, in the page's order; "" when none.
inline std::string ErrorsText(const StoreTotals& t) {
  std::string out;
  for (std::size_t i = 0; i < kStoreErrorKinds; ++i) {
    if (t.errors[i] == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::string(StoreErrorLabel(static_cast<StoreError>(i))) + "=" + std::to_string(t.errors[i]);
  }
  return out;
}

}  // namespace tarn::service::fleet
