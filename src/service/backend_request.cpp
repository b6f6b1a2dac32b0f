// The authorization request on libcurl: one client thread owns a multi
// handle and drives every call's transfer; each call gets a fresh easy handle,
// a fresh name lookup and a fresh connection, closed after the reply.  Calls
// beyond the bound on calls in flight wait in order of asking.
#include "service/backend_request.hpp"

#include "service/url_password.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarn::service {
namespace {

constexpr std::string_view kPath = "/api/nservice/WebSocketService";

// Form encoding: unreserved bytes stay, space is '+', the rest %XX.
void AppendFormEncoded(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string FormBody(std::string_view name, std::string_view time, std::string_view token, std::string_view key) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> fields{
      {{"name", name}, {"time", time}, {"token", token}, {"key", key}}};
  std::string body;
  for (const auto& [field, value] : fields) {
    if (!body.empty()) body.push_back('&');
    AppendFormEncoded(body, field);
    body.push_back('=');
    AppendFormEncoded(body, value);
  }
  return body;
}

// Only http and https URLs go to the client; anything else (a Server without
// a scheme among them) fails here, before a byte is sent.  On success `host`
// is the Host header's value: the URL's host, with its port if it names one.
std::optional<std::string> CheckUrl(std::string_view url, std::string& host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    auto ref = boost::urls::parse_uri_reference(url);
    if (ref && !ref->has_scheme()) return std::string("unsupported protocol scheme \"\"");
    return fmt::format("invalid URL: {}", parsed.error().message());
  }
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme());
  }
  host = *detail::HostHeader(url);
  return std::nullopt;
}

RespResult MapStatus(long status, std::string body) {
  if (status >= 200 && status <= 299) return {std::move(body), std::nullopt};
  if (status >= 300 && status <= 399) return {{}, "Response Code 30X"};
  if (status >= 400 && status <= 499) return {{}, "Response Code 40X"};
  if (status >= 500 && status <= 599) return {{}, "Response Code 50X"};
  return {{}, fmt::format("Response Code {}", status)};
}

// Inflates a gzip body as it arrives, member after member.
class GzipReader {
 public:
  GzipReader() = default;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() {
    if (started_) inflateEnd(&zs_);
  }

  // Appends what `in` decodes to onto `out`, failing (with the reader's
  // message in err) on bad data or when out would pass `cap` bytes.
  bool Feed(std::string_view in, std::string& out, std::size_t cap, std::string& err) {
    if (!started_) {
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
        err = "gzip: cannot start the decoder";
        return false;
      }
      started_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    unsigned char chunk[16384];
    for (;;) {
      if (ended_) {
        if (zs_.avail_in == 0) break;
        // Another member follows the one that ended.
        inflateReset(&zs_);
        ended_ = false;
      }
      zs_.next_out = chunk;
      zs_.avail_out = sizeof chunk;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t got = sizeof chunk - zs_.avail_out;
      if (got > cap - std::min(cap, out.size())) {
        err = fmt::format("response body larger than {} bytes", cap);
        return false;
      }
      out.append(reinterpret_cast<const char*>(chunk), got);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // Z_BUF_ERROR: no progress until more input arrives.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data");
        return false;
      }
      // A full chunk may leave output pending even with all input used.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    return true;
  }

  // An empty body reads as empty; one that stops inside a member does not.
  bool Complete() const { return !started_ || ended_; }

 private:
  z_stream zs_{};
  bool started_ = false;
  bool ended_ = false;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

using Clock = std::chrono::steady_clock;

// One call in the client's hands, from asking to completion.
struct Call {
  std::uint64_t id = 0;
  Clock::time_point deadline;
  std::string url;
  std::string shown_url;
  std::string host_header;
  std::string form;
  std::size_t max_body = 0;
  const BackendTlsFiles* tls = nullptr;  // the client's, which outlives its calls
  std::unique_ptr<detail::RespCompletion> done;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool head_done = false;
  // The reply's first Content-Encoding, of the head being read.
  std::optional<std::string> encoding;
  std::optional<GzipReader> gzip;
  std::string body_err;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Call() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx): its own headers count.
    call->encoding.reset();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a header block; it is the reply's own head unless
    // it closes an interim 1xx (101 is a final answer here).
    long code = 0;
    curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 101) {
      call->head_done = true;
      // Only gzip is decoded; any other coding is taken as received.
      if (call->encoding && EqualsNoCase(*call->encoding, "gzip")) call->gzip.emplace();
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && !call->encoding &&
                                                       EqualsNoCase(line.substr(0, colon), "Content-Encoding")) {
    call->encoding = std::string(Trim(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t len = size * n;
  // A short count makes curl abort the transfer.
  if (call->gzip) return call->gzip->Feed({data, len}, call->body, call->max_body, call->body_err) ? len : 0;
  if (len > call->max_body - call->body.size()) {
    call->body_err = fmt::format("response body larger than {} bytes", call->max_body);
    return 0;
  }
  call->body.append(data, len);
  return len;
}

void InitCurlOnce() {
  static std::once_flag once;
  // Never undone: other clients may still come and go.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace detail {

std::optional<std::string> HostHeader(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // curl would leave out a port that is the scheme's default ("h:80").
  if (parsed->has_port() && !parsed->port().empty()) return std::string(parsed->encoded_host_and_port());
  return std::string(parsed->encoded_host());
}

}  // namespace detail

class BackendClient::Worker {
 public:
  explicit Worker(std::size_t max_in_flight) : max_in_flight_(max_in_flight) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
  }

  // Calls still out end with an error, delivered (or dropped with it) by
  // their own executors.
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& call : incoming_) Stopped(*call);
    for (auto& call : waiting_) Stopped(*call);
    for (auto& [id, call] : active_) {
      curl_multi_remove_handle(multi_, call->easy);
      Stopped(*call);
    }
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Submit(std::unique_ptr<Call> call) {
    waiting_count_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(call));
    }
    curl_multi_wakeup(multi_);
  }

  void Cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  std::size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  std::size_t Waiting() const { return waiting_count_.load(std::memory_order_relaxed); }

 private:
  static void Stopped(Call& call) {
    call.done->Complete({{}, fmt::format("Post \"{}\": the backend client has stopped", call.shown_url)});
  }

  void Run() {
    std::vector<std::unique_ptr<Call>> batch;
    std::vector<std::uint64_t> cancels;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        batch.swap(incoming_);
        cancels.swap(cancels_);
      }
      // Asked in this order, so the waiting line stays sorted by deadline.
      for (auto& call : batch) waiting_.push_back(std::move(call));
      batch.clear();
      for (std::uint64_t id : cancels) CancelOne(id);
      cancels.clear();

      // A call that waited out its whole bound fails without a connection.
      const auto now = Clock::now();
      while (!waiting_.empty() && waiting_.front()->deadline <= now) {
        auto call = TakeWaiting();
        call->done->Complete(
            {{}, fmt::format("Post \"{}\": timed out waiting for a free backend connection", call->shown_url)});
      }
      while (!waiting_.empty() && active_.size() < max_in_flight_) Begin(TakeWaiting());

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      bool freed = false;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Call* call = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &call);
        Finish(call, msg->data.result, {});
        freed = true;
      }
      // Sleeps until a socket is ready, curl's own timer is due, a call is
      // asked for (curl_multi_wakeup) or the first waiting call's bound ends.
      int wait_ms = 1000;
      if (!waiting_.empty()) {
        if (freed && active_.size() < max_in_flight_) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.front()->deadline - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, wait_ms));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  std::unique_ptr<Call> TakeWaiting() {
    auto call = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_count_.fetch_sub(1, std::memory_order_relaxed);
    return call;
  }

  void CancelOne(std::uint64_t id) {
    if (auto it = active_.find(id); it != active_.end()) {
      Finish(it->second.get(), CURLE_ABORTED_BY_CALLBACK, "operation canceled");
      return;
    }
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& c) { return c->id == id; });
    if (it == waiting_.end()) return;  // already completed
    auto call = std::move(*it);
    waiting_.erase(it);
    waiting_count_.fetch_sub(1, std::memory_order_relaxed);
    call->done->Complete({{}, fmt::format("Post \"{}\": operation canceled", call->shown_url)});
  }

  void Begin(std::unique_ptr<Call> call) {
    CURL* e = curl_easy_init();
    if (!e) {
      call->done->Complete({{}, fmt::format("Post \"{}\": out of memory", call->shown_url)});
      return;
    }
    call->easy = e;
    const std::string host = "Host: " + call->host_header;
    // curl's own Content-Length and Content-Type follow these.
    for (const char* h : {host.c_str(), "Accept:", "Expect:", "Connection: close", "Accept-Encoding: gzip"}) {
      call->headers = curl_slist_append(call->headers, h);
    }
    // rounded up: a call never ends before its bound, so a call still waiting
    // with the same bound is failed as waited out, not handed the place
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(call->deadline - Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_PRIVATE, call.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call->errbuf);
    curl_easy_setopt(e, CURLOPT_URL, call->url.c_str());
    // The path goes out exactly as Server spells it ("//api", "/../").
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
    if (!call->tls->ca.empty()) {
      // these CAs alone: no bundle or directory of the system's besides
      curl_easy_setopt(e, CURLOPT_CAINFO, call->tls->ca.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!call->tls->certificate.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, call->tls->certificate.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, call->tls->private_key.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Tarnbox/WebSocket");
    // No CURLOPT_ACCEPT_ENCODING: curl would decode every coding it knows,
    // where only gzip is to be decoded (OnBody does it).
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, call->headers);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call->form.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call->form.size()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, call.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, call.get());

    if (CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
      call->done->Complete({{}, fmt::format("Post \"{}\": {}", call->shown_url, curl_multi_strerror(mc))});
      return;
    }
    const std::uint64_t id = call->id;
    active_.emplace(id, std::move(call));
    in_flight_.store(active_.size(), std::memory_order_relaxed);
  }

  void Finish(Call* call, CURLcode code, std::string_view cause_override) {
    RespResult result;
    long status = 0;
    curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
    // A gzip body that stops inside a member was not read to its end.
    if (code == CURLE_OK && call->gzip && !call->gzip->Complete()) call->body_err = "unexpected EOF";
    // curl reads an unasked-for 101 with nothing after it as an empty reply;
    // it is an answer all the same.
    if ((code == CURLE_OK && call->body_err.empty()) || (code == CURLE_GOT_NOTHING && status == 101)) {
      result = MapStatus(status, std::move(call->body));
    } else {
      std::string cause;
      if (!cause_override.empty()) {
        cause = cause_override;
      } else if (!call->body_err.empty()) {
        cause = call->body_err;
      } else if (call->errbuf[0] != '\0') {
        cause = call->errbuf;
      } else {
        cause = curl_easy_strerror(code);
      }
      // Once the reply's head is in, the failure is the body reader's alone.
      result.err = call->head_done ? std::move(cause) : fmt::format("Post \"{}\": {}", call->shown_url, cause);
    }
    curl_multi_remove_handle(multi_, call->easy);
    call->done->Complete(std::move(result));
    active_.erase(call->id);
    in_flight_.store(active_.size(), std::memory_order_relaxed);
  }

  const std::size_t max_in_flight_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> waiting_count_{0};

  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Call>> incoming_;
  std::vector<std::uint64_t> cancels_;

  // Touched by the client thread only (and by the destructor once it has
  // joined that thread).
  CURLM* multi_ = nullptr;
  std::deque<std::unique_ptr<Call>> waiting_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Call>> active_;
  std::thread thread_;
};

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
    : url_(std::move(server) + std::string(kPath)),
      shown_url_(RedactUrlPassword(url_)),
      key_(std::move(key)),
      opts_(WithDefaults(opts)),
      worker_(std::make_unique<Worker>(opts_.max_in_flight)) {}

BackendClient::~BackendClient() = default;

std::uint64_t BackendClient::NextId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void BackendClient::Start(std::uint64_t id, std::string name, std::string time, std::string token,
                          std::unique_ptr<detail::RespCompletion> done) {
  auto call = std::make_unique<Call>();
  call->id = id;
  // The bound counts from now, also for a call that must wait its turn.
  call->deadline = Clock::now() + opts_.timeout;
  call->url = url_;
  call->shown_url = shown_url_;
  call->max_body = opts_.max_body;
  call->tls = &opts_.tls;
  call->done = std::move(done);
  if (auto bad = CheckUrl(call->url, call->host_header)) {
    call->done->Complete({{}, fmt::format("Post \"{}\": {}", call->shown_url, *bad)});
    return;
  }
  call->form = FormBody(name, time, token, key_);
  worker_->Submit(std::move(call));
}

void BackendClient::Cancel(std::uint64_t id) { worker_->Cancel(id); }

std::size_t BackendClient::InFlight() const { return worker_->InFlight(); }
std::size_t BackendClient::Waiting() const { return worker_->Waiting(); }

boost::asio::awaitable<RespResult> BackendClient::Resp(std::string name, std::string time, std::string token) {
  co_return co_await AsyncResp(std::move(name), std::move(time), std::move(token), boost::asio::use_awaitable);
}

}  // namespace tarn::service
