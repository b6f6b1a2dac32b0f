// The backend resolver: query in, backend call, JSON reply out as an address.
#include "service/backend/backend_resolver.hpp"

#include "net/query_reader.hpp"
#include "service/backend/backend_reply.hpp"
#include "service/backend/backend_request.hpp"
#include "service/backend/service_counters.hpp"
#include "service/backend/session_rule_words.hpp"
#include "service/output/stdout_line.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {
namespace {

namespace json = boost::json;

// The longest VNC password a reply may give; VNC Authentication uses its first 8 bytes.
constexpr std::size_t kMaxPassword = 256;

// The parsed reply's memory, wiped before it goes back: a reply may carry a
// password. Each block keeps its own size and head in front of it, as the
// size a caller gives back need not be the one it asked for.
class WipingResource final : public json::memory_resource {
  static constexpr std::size_t kFacts = 2 * sizeof(std::size_t);

  void* do_allocate(std::size_t n, std::size_t align) override {
    const std::size_t head = std::max(align, kFacts);
    auto* base = static_cast<unsigned char*>(::operator new(head + n, std::align_val_t(head)));
    const std::size_t facts[2] = {n, head};
    std::memcpy(base + head - kFacts, facts, kFacts);
    return base + head;
  }
  void do_deallocate(void* p, std::size_t, std::size_t) override {
    auto* block = static_cast<unsigned char*>(p);
    std::size_t facts[2];
    std::memcpy(facts, block - kFacts, kFacts);
    OPENSSL_cleanse(block, facts[0]);
    ::operator delete(block - facts[1], std::align_val_t(facts[1]));
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

// The text of msg.  Non-strings get a marker naming their kind: never empty,
// and never host:port (no colon), so a dial of it fails.
std::string MsgText(const json::value* msg) {
  if (!msg) return "<absent>";
  switch (msg->kind()) {
    case json::kind::string:
      return std::string(msg->get_string());
    case json::kind::null:
      return "<null>";
    case json::kind::bool_:
      return msg->get_bool() ? "<bool true>" : "<bool false>";
    case json::kind::int64:
      return fmt::format("<number {}>", static_cast<double>(msg->get_int64()));
    case json::kind::uint64:
      return fmt::format("<number {}>", static_cast<double>(msg->get_uint64()));
    case json::kind::double_:
      return fmt::format("<number {}>", msg->get_double());
    case json::kind::array:
      return "<array>";
    case json::kind::object:
      return "<object>";
  }
  return "<unknown>";
}

std::string_view KindName(json::kind k) {
  switch (k) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

int HexValue(std::string_view four) {
  int v = 0;
  for (char c : four) {
    const int d = net::HexDigit(c);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON lets a string escape half a surrogate pair; the reader refuses that,
// so such escapes are rewritten, in place and at equal length, as U+FFFD.
std::string ReplaceLoneSurrogates(std::string text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      in_string = !in_string;
    } else if (in_string && text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != 'u' || i + 6 > text.size()) {
        ++i;
        continue;
      }
      const int cp = HexValue(std::string_view(text).substr(i + 2, 4));
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        const int low = HexValue(std::string_view(text).substr(i + 8, 4));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) text.replace(i + 2, 4, "fffd");
      i += 5;
    }
  }
  return text;
}

json::value ParseReply(const std::string& text, json::storage_ptr store, boost::system::error_code& ec) {
  // No depth limit and raw bytes in strings: only the reply's JSON shape
  // decides.
  json::parse_options opts;
  opts.max_depth = std::numeric_limits<std::size_t>::max();
  opts.allow_invalid_utf8 = true;
  json::value doc = json::parse(text, ec, store, opts);
  // The reader reports a lone surrogate under several codes; only a rewrite
  // that changed something earns a second reading.
  if (ec) {
    std::string fixed = ReplaceLoneSurrogates(text);
    if (fixed != text) {
      ec.clear();
      doc = json::parse(fixed, ec, store, opts);
    }
  }
  return doc;
}

// The value's JSON text for a line that names it ignored, cut short.
std::string Shown(const json::value& v) { return json::serialize(v).substr(0, 64); }

// A success's rules for the viewer, each as the section's key takes it; a
// value of another type or out of range is ignored and named in the line.
void ReadRules(const json::object& reply, relay::SessionRulesFromBackend& rules, std::string& line) {
  if (const json::value* v = reply.if_contains("view_only")) {
    if (v->is_bool())
      rules.view_only = v->get_bool();
    else
      line += fmt::format(" (view_only ignored: {} is neither true nor false)", Shown(*v));
  }
  if (const json::value* v = reply.if_contains("shared")) {
    const auto force = v->is_string() ? ForceSharedNamed(v->get_string()) : std::nullopt;
    if (force)
      rules.force_shared = *force;
    else
      line += fmt::format(R"( (shared ignored: {} is neither "force" nor "as_viewer"))", Shown(*v));
  }
  if (const json::value* v = reply.if_contains("clipboard")) {
    const auto flow = v->is_string() ? ClipboardFlowNamed(v->get_string()) : std::nullopt;
    if (flow)
      rules.clipboard = *flow;
    else
      line += fmt::format(R"( (clipboard ignored: {} is not one of "both", "to_server", "to_viewer" or "none"))",
                          Shown(*v));
  }
  if (const json::value* v = reply.if_contains("clipboard_max_bytes")) {
    // a whole number of bytes; 0 stays 0, the relay's word for no cap in place of the section's
    const bool whole =
        (v->is_int64() && v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) <= kMaxClipboardBytes) ||
        (v->is_uint64() && v->get_uint64() <= kMaxClipboardBytes);
    if (whole)
      rules.clipboard_max_bytes = v->to_number<std::uint64_t>();
    else
      line += fmt::format(" (clipboard_max_bytes ignored: {} is not a whole number from 0 to 2147483648)", Shown(*v));
  }
}

}  // namespace

namespace detail {

ViewerQuery ReadQuery(std::string_view target) {
  ViewerQuery q;
  net::ForEachQueryPair(target, [&q](const net::QueryPair& pair) {
    // A pair with a malformed escape in either half is dropped whole.
    if (!pair.ok()) return;
    std::optional<std::string>* slot = pair.name == "name"    ? &q.name
                                       : pair.name == "time"  ? &q.time
                                       : pair.name == "token" ? &q.token
                                                              : nullptr;
    if (slot && !*slot) *slot = pair.value;
  });
  return q;
}

const ViewerQuery& KeepQuery(net::HttpRequest& req) {
  if (const auto* kept = std::any_cast<ViewerQuery>(&req.note)) return *kept;
  return req.note.emplace<ViewerQuery>(ReadQuery(req.head.target()));
}

ViewerQuery QueryOf(const net::HttpRequest& req) {
  if (const auto* kept = std::any_cast<ViewerQuery>(&req.note)) return *kept;
  return ReadQuery(req.head.target());
}

ReplyReading ReadReply(const std::string& body, ReplyLimits* limits, ReplyCredentials* credentials) {
  // The monotonic store frees even a very deep value without recursion; what
  // it held is wiped first when the reply may carry a password.
  WipingResource wiping;
  json::monotonic_resource store(1024, credentials ? json::storage_ptr(&wiping) : json::storage_ptr());
  boost::system::error_code ec;
  json::value doc = ParseReply(body, &store, ec);
  using Kind = ReplyReading::Kind;
  if (ec) return {{}, fmt::format("Unmarshal Json Failed: {}", ec.message()), Kind::kUnreadable};
  if (!doc.is_object() && !doc.is_null())
    return {{},
            fmt::format("Unmarshal Json Failed: cannot read a JSON {} as an object", KindName(doc.kind())),
            Kind::kUnreadable};

  const json::value* status = nullptr;
  const json::value* msg = nullptr;
  if (doc.is_object()) {
    status = doc.get_object().if_contains("status");
    msg = doc.get_object().if_contains("msg");
  }
  std::string text = MsgText(msg);
  if (status && status->is_string() && status->get_string() == "success") {
    std::string line = "Success Message " + text;
    if (limits) {
      for (auto [key, slot] :
           {std::pair{"max_duration", &limits->max_duration}, {"idle_timeout", &limits->idle_timeout}}) {
        const json::value* v = doc.get_object().if_contains(key);
        if (v == nullptr) continue;
        // seconds above 0 and no more than the section allows
        const bool number = v->is_number();
        const double secs = number ? v->to_number<double>() : 0;
        if (number && secs > 0 && secs <= 1e9) {
          *slot = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
        } else {
          line += fmt::format(" ({} ignored: {} is not a number of seconds above 0 up to 1000000000)", key, Shown(*v));
        }
      }
    }
    if (limits) {
      if (const json::value* v = doc.get_object().if_contains("max_sessions_per_name")) {
        // a whole number of sessions, as the section's key takes it
        const bool whole = (v->is_int64() && v->as_int64() >= 1 && v->as_int64() <= 1'000'000) ||
                           (v->is_uint64() && v->as_uint64() >= 1 && v->as_uint64() <= 1'000'000);
        if (whole) {
          limits->max_sessions_per_name = static_cast<std::uint32_t>(v->to_number<std::int64_t>());
        } else {
          line +=
              fmt::format(" (max_sessions_per_name ignored: {} is not a whole number from 1 to 1000000)", Shown(*v));
        }
      }
      ReadRules(doc.get_object(), limits->rules, line);
    }
    if (credentials) {
      if (const json::value* v = doc.get_object().if_contains("vnc_password")) {
        // the value is a secret: a line names what is wrong with it, never the value
        if (v->is_string() && !v->get_string().empty() && v->get_string().size() <= kMaxPassword) {
          credentials->vnc_password = relay::Secret(std::string_view(v->get_string()));
        } else {
          line += fmt::format(" (vnc_password ignored: not a string of 1 to {} bytes)", kMaxPassword);
        }
      }
    }
    return {text, std::move(line), Kind::kSuccess};
  }
  return {{}, "Error Message " + text, Kind::kRefused};
}

}  // namespace detail

boost::asio::awaitable<relay::BackendAnswer> getBackend(BackendClient& client, const net::HttpRequest& req,
                                                        const OutcomeFunc* outcome, bool read_limits,
                                                        bool read_credentials) {
  const auto told = [&](Admission a) {
    ServiceCounters::Mine().Admitted(a);
    if (outcome != nullptr && *outcome) (*outcome)(req, a);
  };
  detail::ViewerQuery q = detail::QueryOf(req);
  if (!q.token) {
    told(Admission::kNoToken);
    co_return relay::BackendAnswer{};
  }
  const std::string name = q.name.value_or("");

  ServiceCounters::Mine().backend_calls_started.Add();
  const auto call_start = std::chrono::steady_clock::now();
  RespResult reply = co_await client.Resp(name, q.time.value_or(""), std::move(*q.token));
  ServiceCounters::Mine().backend_call_seconds.Observe(std::chrono::steady_clock::now() - call_start);
  ServiceCounters::Mine().backend_calls_ended.Add();
  if (reply.err) {
    told(Admission::kBackendError);
    co_await PrintLineAsync(EscapeControlBytes(fmt::format("[{}] Error {}", name, *reply.err)));
    co_return relay::BackendAnswer{};
  }

  detail::ReplyLimits limits;
  detail::ReplyCredentials credentials;
  detail::ReplyReading reading =
      detail::ReadReply(reply.body, read_limits ? &limits : nullptr, read_credentials ? &credentials : nullptr);
  // the body may carry a password: gone from memory once read
  if (read_credentials) OPENSSL_cleanse(reply.body.data(), reply.body.size());
  using Kind = detail::ReplyReading::Kind;
  // a success whose msg is empty still admits nobody
  told(reading.kind == Kind::kUnreadable ? Admission::kBadReply
       : !reading.addr.empty()           ? Admission::kSuccess
                                         : Admission::kRefused);
  co_await PrintLineAsync(EscapeControlBytes(fmt::format("[{}] {}", name, reading.line)));
  relay::BackendAnswer answer;
  answer.addr = std::move(reading.addr);
  answer.name = name;
  answer.max_duration = limits.max_duration;
  answer.idle_timeout = limits.idle_timeout;
  answer.max_sessions_per_name = limits.max_sessions_per_name;
  answer.rules = limits.rules;
  answer.vnc_password = std::move(credentials.vnc_password);
  co_return answer;
}

relay::GetBackendFunc ResolverFor(BackendClient& client, OutcomeFunc outcome, bool read_limits, bool read_credentials) {
  if (!outcome)
    return [&client, read_limits, read_credentials](const net::HttpRequest& req) {
      return getBackend(client, req, nullptr, read_limits, read_credentials);
    };
  return [&client, outcome = std::move(outcome), read_limits, read_credentials](const net::HttpRequest& req) {
    return getBackend(client, req, &outcome, read_limits, read_credentials);
  };
}

}  // namespace tarn::service
