/*
 * Serves the listing and ending of relays over HTTP as two coroutines, one for the whole
 * collection and one for a single id. Both check the token before anything else, then hand the
 * work to the session directory and turn its result into a status and a body. A listing is sorted
 * by a key that the id text also carries, so the id of a page's last relay is enough to find where
 * the next page starts.
 */
#include "service/operations/sessions_api.hpp"

#include "net/query_reader.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace tarn::service {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// UTC in whole seconds. `gmtime_r` fills the caller's own struct, so concurrent requests share no
// buffer; its years count from 1900 and its months from 0, hence the additions.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

constexpr std::size_t kMaxPage = 10000;

// Takes digits only, and at most five of them, so `n` cannot overflow. "00010" gives 10, while "0"
// and "10001" pass the digit loop and fail the range test.
std::optional<std::size_t> PageLimit(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > kMaxPage) return std::nullopt;
  return n;
}

// The listing's order: by instance, then by number.
using ListingKey = std::pair<std::string, std::uint64_t>;
// Numbers compare as numbers, so within one instance 9 comes before 10, which sorting by the id
// text would reverse.
ListingKey KeyOf(const fleet::ListedSession& l) { return {l.instance, l.view.id}; }

std::string IdText(const fleet::ListedSession& l) {
  return l.instance.empty() ? std::to_string(l.view.id) : fmt::format("{}@{}", l.view.id, l.instance);
}

// "<number>" or "<number>@<instance>", as the listing gives ids.
std::optional<ListingKey> KeyOfId(std::string_view text) {
  // Without an '@', `at` is npos and substr takes the whole text. "7@a" gives the key {"a", 7} and
  // "7" gives {"", 7}, matching what IdText writes.
  const auto at = text.find('@');
  const auto number = fleet::LocalId(text.substr(0, at));
  if (!number) return std::nullopt;
  return ListingKey{at == std::string_view::npos ? std::string() : std::string(text.substr(at + 1)), *number};
}

}  // namespace

SessionsApi::SessionsApi(std::string_view admin_token, std::shared_ptr<fleet::SessionDirectory> relays)
    : token_digest_(Digest(admin_token)), relays_(std::move(relays)) {}

bool SessionsApi::Authorized(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() < scheme.size() || authorization.substr(0, scheme.size()) != scheme) return false;
  // digests of equal length, compared whole: the time tells nothing of the token
  const auto given = Digest(authorization.substr(scheme.size()));
  return CRYPTO_memcmp(given.data(), token_digest_.data(), given.size()) == 0;
}

// The handlers keep `this`, so this object must stay where it is for as long as the router serves.
void SessionsApi::Mount(net::HttpRouter& router) {
  router.Handle("/sessions", [this](net::HttpExchange& ex) { return Collection(ex); });
  router.HandlePrefix("/sessions/", [this](net::HttpExchange& ex) { return One(ex); });
}

boost::asio::awaitable<void> SessionsApi::Collection(net::HttpExchange& ex) {
  const auto& head = ex.request.head;
  if (!Authorized(head[http::field::authorization])) {
    // HTTP asks that a 401 name the scheme the client should use.
    ex.response.set(http::field::www_authenticate, "Bearer");
    net::SetAnswer(ex.response, http::status::unauthorized, "unauthorized\n");
    co_return;
  }
  // the first ?name=, ?instance=, ?limit= and ?after= count; later ones are ignored
  fleet::SessionFilter filter;
  // Kept as text here and checked only in the GET branch, so a bad limit or after does not fail a
  // DELETE.
  std::optional<std::string> limit_text, after_text;
  net::ForEachQueryPair(head.target(), [&](const net::QueryPair& pair) {
    if (!pair.ok()) return;
    if (pair.name == "name" && !filter.name) filter.name = pair.value;
    if (pair.name == "instance" && !filter.instance) filter.instance = pair.value;
    if (pair.name == "limit" && !limit_text) limit_text = pair.value;
    if (pair.name == "after" && !after_text) after_text = pair.value;
  });
  if (head.method() == http::verb::get) {
    // a page: at most `limit` relays, those listed after the relay `after`, in the listing's order
    std::optional<std::size_t> limit;
    if (limit_text) {
      limit = PageLimit(*limit_text);
      if (!limit) {
        net::SetAnswer(ex.response, http::status::bad_request,
                       fmt::format("limit is a number from 1 to {}\n", kMaxPage));
        co_return;
      }
    }
    std::optional<ListingKey> after;
    if (after_text) {
      after = KeyOfId(*after_text);
      if (!after) {
        net::SetAnswer(ex.response, http::status::bad_request, "after is an id as the listing gives it\n");
        co_return;
      }
    }
    std::vector<fleet::ListedSession> found = co_await relays_->List(filter);
    // The directory's order is not relied on: the binary search below and the paging both need the
    // relays ordered by key.
    std::sort(found.begin(), found.end(),
              [](const fleet::ListedSession& a, const fleet::ListedSession& b) { return KeyOf(a) < KeyOf(b); });
    // The search finds the first key past `after` and does not need that relay to be listed still,
    // so paging goes on when it has ended meanwhile. With relays 3, 5 and 9, after=5 starts at 9,
    // and after=4 starts at 5.
    auto first = found.begin();
    if (after)
      first = std::upper_bound(found.begin(), found.end(), *after,
                               [](const ListingKey& k, const fleet::ListedSession& l) { return k < KeyOf(l); });
    auto last = found.end();
    // Only a page that leaves relays over gets a link. With 3, 5 and 9 and limit=2, the page ends
    // at 5 and links to after=5; the next one holds just 9 and has no link.
    if (limit && static_cast<std::size_t>(last - first) > *limit) {
      last = first + static_cast<std::ptrdiff_t>(*limit);
      // where the next page starts, with the same filters
      boost::urls::url next("/sessions");
      if (filter.name) next.params().append({"name", *filter.name});
      if (filter.instance) next.params().append({"instance", *filter.instance});
      next.params().append({"limit", std::to_string(*limit)});
      // PageLimit refuses 0, so a shortened page has at least one relay and `last - 1` is on it.
      next.params().append({"after", IdText(*(last - 1))});
      ex.response.set(http::field::link, fmt::format("<{}>; rel=\"next\"", next.buffer()));
    }
    json::array list;
    for (auto it = first; it != last; ++it) {
      const fleet::ListedSession& l = *it;
      const relay::SessionView& s = l.view;
      json::object o;
      // without a fleet an id is a number; in one it names its instance too
      if (l.instance.empty()) {
        o["id"] = s.id;
      } else {
        o["id"] = IdText(l);
        o["instance"] = l.instance;
      }
      o["name"] = s.name;
      o["client"] = s.client;
      o["target"] = s.target;
      o["started"] = Rfc3339(s.started);
      // Relays without counts leave these fields out, so a reader can tell "not known" from zero.
      if (l.counted) {
        o["idle_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(s.idle).count();
        o["bytes_to_vnc"] = s.bytes_to_vnc;
        o["bytes_to_viewer"] = s.bytes_to_viewer;
      }
      list.emplace_back(std::move(o));
    }
    net::SetAnswer(ex.response, http::status::ok, json::serialize(list) + "\n", "application/json");
    co_return;
  }
  if (head.method() == http::verb::delete_) {
    if (!filter.name) {
      net::SetAnswer(ex.response, http::status::bad_request, "DELETE /sessions needs ?name=<name>\n");
      co_return;
    }
    // Only the count is reported: a name for which nothing was closed still gets a 200, with
    // "closed":0.
    const fleet::Ended ended = co_await relays_->EndName(*filter.name);
    net::SetAnswer(ex.response, http::status::ok, fmt::format("{{\"closed\":{}}}\n", ended.closed), "application/json");
    co_return;
  }
  ex.response.set(http::field::allow, "GET, DELETE");
  net::SetAnswer(ex.response, http::status::method_not_allowed, "method not allowed\n");
}

boost::asio::awaitable<void> SessionsApi::One(net::HttpExchange& ex) {
  const auto& head = ex.request.head;
  if (!Authorized(head[http::field::authorization])) {
    ex.response.set(http::field::www_authenticate, "Bearer");
    net::SetAnswer(ex.response, http::status::unauthorized, "unauthorized\n");
    co_return;
  }
  if (head.method() != http::verb::delete_) {
    ex.response.set(http::field::allow, "DELETE");
    net::SetAnswer(ex.response, http::status::method_not_allowed, "method not allowed\n");
    co_return;
  }
  const auto path = net::TargetPath(head.target());
  // Cuts the mounted prefix, so "/sessions/7@a" leaves "7@a". When TargetPath gives nothing, the
  // id is empty and goes to EndId all the same.
  std::string id = path ? path->substr(std::string_view("/sessions/").size()) : std::string();
  const fleet::Ended ended = co_await relays_->EndId(std::move(id));
  // `found` is tested before `closed`, because a count of 0 alone does not tell an unknown id from
  // a relay that is still closing.
  if (!ended.found) {
    net::SetAnswer(ex.response, http::status::not_found, "no such session\n");
    co_return;
  }
  // found elsewhere in the fleet and told, but not closed within the wait: it will be
  if (ended.closed == 0) {
    net::SetAnswer(ex.response, http::status::accepted, "{\"closed\":0}\n", "application/json");
    co_return;
  }
  net::SetAnswer(ex.response, http::status::no_content, "");
}

}  // namespace tarn::service
