// The authorization request: a BackendClient reads its server's URL once,
// builds each call from it and its key (backend_form) and hands the call to
// its one transfer thread (backend_transfers), which completes it on the
// caller's executor.
#include "service/backend/backend_request.hpp"

#include "service/backend/backend_form.hpp"
#include "service/backend/backend_transfers.hpp"
#include "service/backend/url_password.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tarn::service {
namespace {

// A zero bound selects the default, as every time limit does.
RespOptions WithDefaults(RespOptions opts) {
  const RespOptions def;
  if (opts.timeout.count() <= 0) opts.timeout = def.timeout;
  if (opts.max_body == 0) opts.max_body = def.max_body;
  if (opts.max_in_flight == 0) opts.max_in_flight = def.max_in_flight;
  return opts;
}

}  // namespace

BackendClient::BackendClient(std::string server, std::string key, RespOptions opts)
    : shown_url_(RedactUrlPassword(server + std::string(kBackendPath))),
      key_(std::move(key)),
      opts_(WithDefaults(opts)),
      transfers_(std::make_unique<TransferThread>(opts_.max_in_flight)) {
  // curl reads no "@" in a password: it gets the URL without user information
  const std::string url = std::move(server) + std::string(kBackendPath);
  url_error_ = SplitUserinfo(url, target_);
  if (!url_error_) url_error_ = CheckUrl(target_.url, host_header_);
}

BackendClient::~BackendClient() = default;

std::uint64_t BackendClient::NextId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void BackendClient::Start(std::uint64_t id, std::string name, std::string time, std::string token,
                          std::unique_ptr<detail::RespCompletion> done) {
  BackendCall call;
  call.id = id;
  // The bound counts from now, also for a call that must wait its turn.
  call.deadline = std::chrono::steady_clock::now() + opts_.timeout;
  call.shown_url = shown_url_;
  call.max_body = opts_.max_body;
  call.tls = &opts_.tls;
  call.done = std::move(done);
  if (url_error_) {
    call.done->Complete({{}, PostError(call.shown_url, *url_error_)});
    return;
  }
  call.url = target_.url;
  call.user = target_.user;
  call.password = target_.password;
  call.host_header = host_header_;
  call.form = FormBody(name, time, token, key_);
  transfers_->Submit(std::move(call));
}

void BackendClient::Cancel(std::uint64_t id) { transfers_->Cancel(id); }

std::size_t BackendClient::InFlight() const { return transfers_->InFlight(); }
std::size_t BackendClient::Waiting() const { return transfers_->Waiting(); }

boost::asio::awaitable<RespResult> BackendClient::Resp(std::string name, std::string time, std::string token) {
  co_return co_await AsyncResp(std::move(name), std::move(time), std::move(token), boost::asio::use_awaitable);
}

}  // namespace tarn::service
