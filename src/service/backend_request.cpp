// The authorization request on libcurl: one client thread owns a multi
// handle and drives every call's transfer; each call gets a fresh easy handle
// and a fresh connection, closed after the reply.
#include "service/backend_request.hpp"

#include "service/url_password.hpp"

#include "service/settings.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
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
// a scheme among them) fails here, before a byte is sent.
std::optional<std::string> CheckUrl(std::string_view url) {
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
  return std::nullopt;
}

RespResult MapStatus(long status, std::string body) {
  if (status >= 200 && status <= 299) return {std::move(body), std::nullopt};
  if (status >= 300 && status <= 399) return {{}, "Response Code 30X"};
  if (status >= 400 && status <= 499) return {{}, "Response Code 40X"};
  if (status >= 500 && status <= 599) return {{}, "Response Code 50X"};
  return {{}, fmt::format("Response Code {}", status)};
}

// One call in the client's hands, from queueing to completion.
struct Call {
  std::uint64_t id = 0;
  std::string url;
  std::string shown_url;
  std::string form;
  RespOptions opts;
  std::unique_ptr<detail::RespCompletion> done;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool head_done = false;
  bool too_big = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Call() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::string_view line(data, size * n);
  // The blank line ends a header block; it is the reply's own head unless it
  // closes an interim 1xx (101 is a final answer here).
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 101) call->head_done = true;
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t len = size * n;
  if (len > call->opts.max_body - call->body.size()) {
    call->too_big = true;
    return 0;  // a short count makes curl abort the transfer
  }
  call->body.append(data, len);
  return len;
}

class Client {
 public:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
  }

  // Runs in static destruction: the waiters' io_contexts may be gone, so
  // calls still out are dropped without touching their handlers.
  ~Client() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& call : incoming_) (void)call->done.release();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Submit(std::unique_ptr<Call> call) {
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

 private:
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
      for (auto& call : batch) Begin(std::move(call));
      batch.clear();
      for (std::uint64_t id : cancels) {
        if (auto it = active_.find(id); it != active_.end()) {
          Finish(it->second.get(), CURLE_ABORTED_BY_CALLBACK, "operation canceled");
        }
      }
      cancels.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Call* call = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &call);
        Finish(call, msg->data.result, {});
      }
      // Sleeps until a socket is ready, curl's own timer is due, or a call
      // is queued (curl_multi_wakeup).
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [id, call] : active_) {
      curl_multi_remove_handle(multi_, call->easy);
      (void)call->done.release();
    }
    active_.clear();
  }

  void Begin(std::unique_ptr<Call> call) {
    CURL* e = curl_easy_init();
    if (!e) {
      call->done->Complete({{}, fmt::format("Post \"{}\": out of memory", call->shown_url)});
      return;
    }
    call->easy = e;
    for (const char* h :
         {"Accept:", "Expect:", "Connection: close", "Content-Type: application/x-www-form-urlencoded"}) {
      call->headers = curl_slist_append(call->headers, h);
    }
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
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(call->opts.timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Tarnbox/WebSocket");
    // Asks for gzip and decodes it.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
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
  }

  void Finish(Call* call, CURLcode code, std::string_view cause_override) {
    RespResult result;
    long status = 0;
    curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
    // curl reads an unasked-for 101 with nothing after it as an empty reply;
    // it is an answer all the same.
    if (code == CURLE_OK || (code == CURLE_GOT_NOTHING && status == 101)) {
      result = MapStatus(status, std::move(call->body));
    } else {
      std::string cause;
      if (!cause_override.empty()) {
        cause = cause_override;
      } else if (call->too_big) {
        cause = fmt::format("response body larger than {} bytes", call->opts.max_body);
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
  }

  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Call>> incoming_;
  std::vector<std::uint64_t> cancels_;

  // Touched by the client thread only.
  CURLM* multi_ = nullptr;
  std::unordered_map<std::uint64_t, std::unique_ptr<Call>> active_;
  std::thread thread_;
};

// Started on the first call; stopped in static destruction.
Client& TheClient() {
  static Client client;
  return client;
}

}  // namespace

namespace detail {

std::uint64_t NextRespId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void StartResp(std::uint64_t id, std::string name, std::string time, std::string token, const RespOptions& opts,
               std::unique_ptr<RespCompletion> done) {
  auto call = std::make_unique<Call>();
  call->id = id;
  call->url = Server + std::string(kPath);
  call->shown_url = RedactUrlPassword(call->url);
  call->opts = opts;
  // A zero or negative bound selects the default, as every time limit does.
  if (call->opts.timeout.count() <= 0) call->opts.timeout = RespOptions{}.timeout;
  if (call->opts.max_body == 0) call->opts.max_body = RespOptions{}.max_body;
  call->done = std::move(done);
  if (auto bad = CheckUrl(call->url)) {
    call->done->Complete({{}, fmt::format("Post \"{}\": {}", call->shown_url, *bad)});
    return;
  }
  call->form = FormBody(name, time, token, KEY);
  TheClient().Submit(std::move(call));
}

void CancelResp(std::uint64_t id) { TheClient().Cancel(id); }

}  // namespace detail

boost::asio::awaitable<RespResult> Resp(std::string name, std::string time, std::string token, RespOptions opts) {
  co_return co_await AsyncResp(std::move(name), std::move(time), std::move(token), opts, boost::asio::use_awaitable);
}

}  // namespace tarn::service
