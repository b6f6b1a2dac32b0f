// The authorization request: a BackendClient builds each call from the
// settings (backend_form) and hands it to its one transfer thread
// (backend_transfers), which completes it on the caller's executor.
#include "service/backend_request.hpp"

#include "service/backend_form.hpp"
#include "service/backend_transfers.hpp"
#include "service/settings.hpp"
#include "service/url_password.hpp"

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

BackendClient::BackendClient(RespOptions opts)
    : opts_(WithDefaults(opts)), transfers_(std::make_unique<TransferThread>(opts_.max_in_flight)) {}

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
  const std::string url = Server + std::string(kBackendPath);
  call.shown_url = RedactUrlPassword(url);
  call.max_body = opts_.max_body;
  call.done = std::move(done);
  // curl reads no "@" in a password: it gets the URL without user information
  BackendTarget target;
  std::optional<std::string> bad = SplitUserinfo(url, target);
  if (!bad) bad = CheckUrl(target.url, call.host_header);
  if (bad) {
    call.done->Complete({{}, PostError(call.shown_url, *bad)});
    return;
  }
  call.url = std::move(target.url);
  call.user = std::move(target.user);
  call.password = std::move(target.password);
  call.form = FormBody(name, time, token, KEY);
  transfers_->Submit(std::move(call));
}

void BackendClient::Cancel(std::uint64_t id) { transfers_->Cancel(id); }

std::size_t BackendClient::InFlight() const { return transfers_->InFlight(); }
std::size_t BackendClient::Waiting() const { return transfers_->Waiting(); }

boost::asio::awaitable<RespResult> BackendClient::Resp(std::string name, std::string time, std::string token) {
  co_return co_await AsyncResp(std::move(name), std::move(time), std::move(token), boost::asio::use_awaitable);
}

}  // namespace tarn::service
