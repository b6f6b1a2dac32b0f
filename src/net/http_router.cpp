/*
 * Routes one request by its path and builds redirects, refusals and the 404 itself. Serve decodes
 * the target with TargetPath and compares the result with its CleanPath form; a difference leads
 * to a redirect, otherwise an exact route is sought, then a prefix route. Matching works on the
 * decoded path, while a redirect escapes it again for the Location field. Handlers fill the
 * exchange's response or move the connection out with TakeOver.
 */
#include "net/http_router.hpp"

#include "net/query_reader.hpp"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <vector>

namespace tarn::net {
namespace http = boost::beast::http;

// The response starts as 200, so a handler need only set a status to answer otherwise. The
// connection and buffer are held by reference and must outlive the exchange.
HttpExchange::HttpExchange(Transport& conn, boost::beast::flat_buffer& buf, HttpRequest req)
    : request(std::move(req)), conn_(conn), buf_(buf) {
  response.version(11);
  response.result(http::status::ok);
}

TakenConnection HttpExchange::TakeOver() {
  taken_ = true;
  auto data = buf_.data();
  // The bytes are copied before the buffer is cleared, since data() only points into its memory.
  std::string leftover(static_cast<const char*>(data.data()), data.size());
  // the connection's read buffer is of no more use; give its memory back
  buf_.clear();
  buf_.shrink_to_fit();
  return TakenConnection{std::move(conn_), std::move(leftover)};
}

namespace {

bool KeepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  // Unsigned bytes keep c >> 4 within 0 to 15 as an index; a space (0x20) becomes %20.
  for (unsigned char c : p) {
    if (KeepsInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> TargetPath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  // absolute form ("http://host/path"): the path starts after the authority
  if (!raw.empty() && raw.front() != '/') {
    const auto scheme_end = raw.find("://");
    if (scheme_end == std::string_view::npos) {
      if (raw == "*") return std::string("*");
      return std::nullopt;
    }
    const auto slash = raw.find('/', scheme_end + 3);
    // An absolute target without a path yields an empty string, which Serve redirects to "/".
    raw = slash == std::string_view::npos ? std::string_view{} : raw.substr(slash);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Two hex digits must follow the percent sign: "%41" gives "A", while a target ending in "%4"
    // is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = HexDigit(raw[i + 1]);
    const int lo = HexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Elements are kept as views into p, on a stack that ".." pops: "/a//b/../c/" leaves a and c,
// giving "/a/c/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // lexical clean of a rooted path
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j;
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void SetRefusal(http::response<http::string_body>& res, http::status status) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
}

void SetAnswer(http::response<http::string_body>& res, http::status status, std::string body, std::string_view type) {
  res.result(status);
  if (!body.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
}

// A second handler for the same path replaces the first.
void HttpRouter::Handle(std::string path, RouteHandler handler) { routes_[std::move(path)] = std::move(handler); }

// Prefixes are tried in the order they were added, so a longer one must be added before a shorter
// one that covers it.
void HttpRouter::HandlePrefix(std::string prefix, RouteHandler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

boost::asio::awaitable<void> HttpRouter::Serve(HttpExchange& ex) const {
  auto& res = ex.response;
  const std::string_view target = ex.request.head.target();
  auto path = TargetPath(target);
  if (!path) {
    SetRefusal(res, http::status::bad_request);
    co_return;
  }
  if (*path != "*") {
    std::string clean = CleanPath(*path);
    // Both sides are decoded, so "/%61" counts as "/a" and is served without a redirect.
    if (clean != *path) {
      std::string location = EscapePath(clean);
      const auto q = target.find('?');
      // The query was never decoded, so it is appended as received, question mark included.
      if (q != std::string_view::npos) location.append(target.substr(q));
      if (location.size() > kMaxFieldBytes) {
        // no response field holds it: refused as a head too large to serve
        SetRefusal(res, http::status::request_header_fields_too_large);
        co_return;
      }
      res.result(http::status::moved_permanently);
      res.set(http::field::location, location);
      if (ex.request.head.method() == http::verb::get || ex.request.head.method() == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      co_return;
    }
    if (auto it = routes_.find(*path); it != routes_.end()) {
      co_await it->second(ex);
      co_return;
    }
    for (const auto& [prefix, handler] : prefixes_) {
      // The path must be longer than the prefix: "/x/" alone does not match the prefix "/x/" and
      // needs an exact route.
      if (path->size() > prefix.size() && path->starts_with(prefix)) {
        co_await handler(ex);
        co_return;
      }
    }
  }
  // Also reached by the target "*", which skips both route tables.
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
}

}  // namespace tarn::net
