#include "service/backend/backend_transfers.hpp"

#include "net/trim_space.hpp"
#include "service/backend/backend_form.hpp"
#include "service/backend/gzip_reader.hpp"

#include <boost/beast/core/string.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace tarn::service {

using Clock = std::chrono::steady_clock;

// A call in the thread's hands, from asking to completion, with the state of
// its transfer once it has one.
struct TransferThread::Transfer {
  explicit Transfer(BackendCall c) : call(std::move(c)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Fails the call with the error of one that got no reply.
  void Fail(std::string_view cause) { call.done->Complete({{}, PostError(call.shown_url, cause)}); }

  BackendCall call;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool head_done = false;
  // The reply's first Content-Encoding, of the head being read.
  std::optional<std::string> encoding;
  std::optional<GzipReader> gzip;
  std::string body_err;
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {

using net::TrimSpace;

using Transfer = TransferThread::Transfer;

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx): its own headers count.
    t->encoding.reset();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a header block; it is the reply's own head unless
    // it closes an interim 1xx (101 is a final answer here).
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 101) {
      t->head_done = true;
      // Only gzip is decoded; any other coding is taken as received.
      if (t->encoding && boost::beast::iequals(*t->encoding, "gzip")) t->gzip.emplace();
    }
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos && !t->encoding &&
             boost::beast::iequals(line.substr(0, colon), "Content-Encoding")) {
    t->encoding = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t max_body = t->call.max_body;
  // A short count makes curl abort the transfer.
  if (t->gzip) return t->gzip->Feed({data, len}, t->body, max_body, t->body_err) ? len : 0;
  if (len > max_body - t->body.size()) {
    t->body_err = fmt::format("response body larger than {} bytes", max_body);
    return 0;
  }
  t->body.append(data, len);
  return len;
}

void InitCurlOnce() {
  static std::once_flag once;
  // Never undone: other clients may still come and go.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TransferThread::TransferThread(std::size_t max_in_flight) : max_in_flight_(max_in_flight) {
  InitCurlOnce();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { Run(); });
}

TransferThread::~TransferThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  constexpr std::string_view kStopped = "the backend client has stopped";
  for (auto& t : incoming_) t->Fail(kStopped);
  for (auto& t : waiting_) t->Fail(kStopped);
  for (auto& [id, t] : active_) {
    curl_multi_remove_handle(multi_, t->easy);
    t->Fail(kStopped);
  }
  active_.clear();
  curl_multi_cleanup(multi_);
}

void TransferThread::Submit(BackendCall call) {
  auto t = std::make_unique<Transfer>(std::move(call));
  waiting_count_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(t));
  }
  curl_multi_wakeup(multi_);
}

void TransferThread::Cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void TransferThread::Run() {
  std::vector<std::unique_ptr<Transfer>> batch;
  std::vector<std::uint64_t> cancels;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      batch.swap(incoming_);
      cancels.swap(cancels_);
    }
    // Asked in this order, so the waiting line stays sorted by deadline.
    for (auto& t : batch) waiting_.push_back(std::move(t));
    batch.clear();
    for (std::uint64_t id : cancels) CancelOne(id);
    cancels.clear();

    // A call that waited out its whole bound fails without a connection.
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.front()->call.deadline <= now) {
      TakeWaiting()->Fail("timed out waiting for a free backend connection");
    }
    while (!waiting_.empty() && active_.size() < max_in_flight_) Begin(TakeWaiting());

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    bool freed = false;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      Finish(t, msg->data.result, {});
      freed = true;
    }
    // Sleeps until a socket is ready, curl's own timer is due, a call is
    // asked for (curl_multi_wakeup) or the first waiting call's bound ends.
    int wait_ms = 1000;
    if (!waiting_.empty()) {
      if (freed && active_.size() < max_in_flight_) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.front()->call.deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, wait_ms));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
}

std::unique_ptr<Transfer> TransferThread::TakeWaiting() {
  auto t = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_count_.fetch_sub(1, std::memory_order_relaxed);
  return t;
}

void TransferThread::CancelOne(std::uint64_t id) {
  if (auto it = active_.find(id); it != active_.end()) {
    Finish(it->second.get(), CURLE_ABORTED_BY_CALLBACK, "operation canceled");
    return;
  }
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& t) { return t->call.id == id; });
  if (it == waiting_.end()) return;  // already completed
  auto t = std::move(*it);
  waiting_.erase(it);
  waiting_count_.fetch_sub(1, std::memory_order_relaxed);
  t->Fail("operation canceled");
}

void TransferThread::Begin(std::unique_ptr<Transfer> t) {
  CURL* e = curl_easy_init();
  if (!e) {
    t->Fail("out of memory");
    return;
  }
  t->easy = e;
  const BackendCall& call = t->call;
  // Set here, not left to curl, so that they go out in the agreed order
  // after curl's own User-Agent (and Authorization); "Accept:" and
  // "Expect:" keep curl's from going out at all.
  const std::string host = "Host: " + call.host_header;
  const std::string length = fmt::format("Content-Length: {}", call.form.size());
  for (const char* h : {host.c_str(), "Accept:", "Expect:", "Connection: close", length.c_str(),
                        "Content-Type: application/x-www-form-urlencoded", "Accept-Encoding: gzip"}) {
    t->headers = curl_slist_append(t->headers, h);
  }
  // rounded up: a call never ends before its bound, so a call still waiting
  // with the same bound is failed as waited out, not handed the place
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(call.deadline - Clock::now()).count();
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  // The path goes out exactly as the server's URL spells it ("//api", "/../").
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off the proxy variables of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Nothing outlives a call: no connection, no name lookup, no TLS session.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (call.tls != nullptr && !call.tls->ca.empty()) {
    // these CAs alone: no bundle or directory of the system's besides
    curl_easy_setopt(e, CURLOPT_CAINFO, call.tls->ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (call.tls != nullptr && !call.tls->certificate.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, call.tls->certificate.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, call.tls->private_key.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  if (call.user) {
    curl_easy_setopt(e, CURLOPT_USERNAME, call.user->c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, call.password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Tarnbox/WebSocket");
  // No CURLOPT_ACCEPT_ENCODING: curl would decode every coding it knows,
  // where only gzip is to be decoded (OnBody does it).
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.form.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.form.size()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
    t->Fail(curl_multi_strerror(mc));
    return;
  }
  const std::uint64_t id = call.id;
  active_.emplace(id, std::move(t));
  in_flight_.store(active_.size(), std::memory_order_relaxed);
}

void TransferThread::Finish(Transfer* t, CURLcode code, std::string_view cause_override) {
  RespResult result;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // A gzip body that stops inside a member was not read to its end.
  if (code == CURLE_OK && t->gzip && !t->gzip->Complete()) t->body_err = "unexpected EOF";
  // curl reads an unasked-for 101 with nothing after it as an empty reply;
  // it is an answer all the same.
  if ((code == CURLE_OK && t->body_err.empty()) || (code == CURLE_GOT_NOTHING && status == 101)) {
    // a body that is not 2xx was read and is dropped
    if (auto err = StatusError(status)) {
      result.err = std::move(err);
    } else {
      result.body = std::move(t->body);
    }
  } else {
    std::string cause;
    if (!cause_override.empty()) {
      cause = cause_override;
    } else if (!t->body_err.empty()) {
      cause = t->body_err;
    } else if (t->errbuf[0] != '\0') {
      cause = t->errbuf;
    } else {
      cause = curl_easy_strerror(code);
    }
    // Once the reply's head is in, the failure is the body reader's alone.
    result.err = t->head_done ? std::move(cause) : PostError(t->call.shown_url, cause);
  }
  curl_multi_remove_handle(multi_, t->easy);
  // the place is free before the caller hears, so whoever it wakes counts it free
  std::unique_ptr<detail::RespCompletion> done = std::move(t->call.done);
  active_.erase(t->call.id);
  in_flight_.store(active_.size(), std::memory_order_relaxed);
  done->Complete(std::move(result));
}

}  // namespace tarn::service
