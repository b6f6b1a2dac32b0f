// The one outgoing call of the service: the authorization POST to the
// management backend.  Serves the backend resolver.  Calls run on a single
// client thread that owns every transfer; the caller's coroutine suspends and
// gets its result back on its own executor, so no thread waits on a backend.
#pragma once

#include "service/backend/backend_form.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::service {

class TransferThread;

// What a call gives back: the reply body on success, or the error's message
// (and an empty body).
struct RespResult {
  std::string body;
  std::optional<std::string> err;
};

// Files for https backends, from [tls]; empty: curl's defaults (the system's
// trust store, no client certificate).
struct BackendTlsFiles {
  std::string ca;           // PEM CAs trusted instead of the system's store
  std::string certificate;  // PEM client certificate shown when asked, with its key
  std::string private_key;
};

// Bounds of the client's calls.  The defaults are the service's; tests shrink
// them.  A zero value selects the default.
struct RespOptions {
  // Counted from the moment a call is asked for: covers waiting for a free
  // place, connect, TLS, waiting for the reply and reading the body.
  std::chrono::milliseconds timeout{10'000};
  // A (decoded) reply body longer than this fails the call.
  std::size_t max_body = std::size_t{1} << 20;
  // Calls that hold a backend connection at once; the others wait their turn.
  std::size_t max_in_flight = 256;
  BackendTlsFiles tls = {};
};

namespace detail {

// The type-erased waiter of one call, completed once on the client thread.
class RespCompletion {
 public:
  virtual ~RespCompletion() = default;
  // Hands the result to the waiter's executor; never runs the waiter inline.
  virtual void Complete(RespResult result) = 0;
};

template <typename Handler>
class RespCompletionImpl final : public RespCompletion {
 public:
  explicit RespCompletionImpl(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void Complete(RespResult result) override {
    boost::asio::post(work_.get_executor(), [h = std::move(handler_), r = std::move(result)]() mutable {
      // The call is over: a late cancellation must not reach the client.
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
    // Released only after the post has returned, so the waiter's context
    // cannot run out of work and be torn down while this thread is inside it.
    work_.reset();
  }

 private:
  // Keeps the waiter's io_context running while the call is out.
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace detail

// The client of the management backend: one thread owns every transfer, so
// no network thread waits on a backend.  Built once by the entry and handed
// to the resolver; it must outlive every call made through it.  Its
// destructor ends the calls still out with an error.
class BackendClient {
 public:
  // Calls go to `server` + "/api/nservice/WebSocketService" with `key`.
  BackendClient(std::string server, std::string key, RespOptions opts = {});
  ~BackendClient();
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  // POSTs name, time, token and the key as a form to the server +
  // "/api/nservice/WebSocketService" and completes with the body (2xx) or an
  // error.  Completion signature: void(RespResult).  A cancellation abandons
  // the call and completes with an error.
  template <typename CompletionToken>
  auto AsyncResp(std::string name, std::string time, std::string token, CompletionToken&& completion) {
    return boost::asio::async_initiate<CompletionToken, void(RespResult)>(
        [this](auto handler, std::string n, std::string t, std::string tok) {
          using H = std::decay_t<decltype(handler)>;
          const std::uint64_t id = NextId();
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([this, id](boost::asio::cancellation_type) { Cancel(id); });
          }
          Start(id, std::move(n), std::move(t), std::move(tok),
                std::make_unique<detail::RespCompletionImpl<H>>(std::move(handler)));
        },
        completion, std::move(name), std::move(time), std::move(token));
  }

  // The coroutine form the resolver uses.
  boost::asio::awaitable<RespResult> Resp(std::string name, std::string time, std::string token);

  // Calls holding a backend connection now (never above max_in_flight).
  std::size_t InFlight() const;
  // Calls asked for and waiting for a free place.
  std::size_t Waiting() const;

 private:
  std::uint64_t NextId();
  void Start(std::uint64_t id, std::string name, std::string time, std::string token,
             std::unique_ptr<detail::RespCompletion> done);
  void Cancel(std::uint64_t id);

  // The server's URL, read once: what curl is given and the Host header, or
  // why the URL cannot serve (every call then fails with that).
  BackendTarget target_;
  std::string host_header_;
  std::optional<std::string> url_error_;
  std::string shown_url_;  // the URL, its password masked, for error texts
  std::string key_;
  RespOptions opts_;
  std::unique_ptr<TransferThread> transfers_;
};

}  // namespace tarn::service
