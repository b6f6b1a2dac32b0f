// The router: exact-path routes, then prefix routes; every other path gets 404, and a path not in
// canonical form (doubled slash, "." or "..") a 301 to its canonical form.
#pragma once

#include "net/http_request.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn::net {

// A raw connection taken over from the HTTP server.
struct TakenConnection {
  Transport transport;   // plain or TLS, as the listener opened it
  std::string leftover;  // bytes the server had read past the request head
};

// One request as a route handler sees it. The server sends `response` after
// the handler returns, unless the handler took the connection over.
class HttpExchange {
 public:
  HttpExchange(Transport& conn, boost::beast::flat_buffer& buf, HttpRequest req);

  HttpRequest request;
  boost::beast::http::response<boost::beast::http::string_body> response;

  // Hands the connection over: the server forgets the socket and will send
  // nothing more on it.
  TakenConnection TakeOver();
  bool taken_over() const { return taken_; }

 private:
  Transport& conn_;
  boost::beast::flat_buffer& buf_;
  bool taken_ = false;
};

using RouteHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

class HttpRouter {
 public:
  void Handle(std::string path, RouteHandler handler);
  // Every path under `prefix` (which ends in "/") that no exact route takes.
  void HandlePrefix(std::string prefix, RouteHandler handler);

  // Answers the exchange: the route's handler, a 404 or a 301.
  boost::asio::awaitable<void> Serve(HttpExchange& ex) const;

 private:
  std::unordered_map<std::string, RouteHandler> routes_;
  std::vector<std::pair<std::string, RouteHandler>> prefixes_;
};

// Makes `res` the plain refusal of a request the server will not serve
// ("400 Bad Request", "431 Request Header Fields Too Large"), closing the connection.
void SetRefusal(boost::beast::http::response<boost::beast::http::string_body>& res, boost::beast::http::status status);

// Makes `res` a route's answer: `status`, and `body` of type `type`; an empty
// body goes without a Content-Type.
void SetAnswer(boost::beast::http::response<boost::beast::http::string_body>& res, boost::beast::http::status status,
               std::string body, std::string_view type = "text/plain; charset=utf-8");

// The canonical form of a URL path: rooted, no doubled slash, no "." or ".."
// element, a trailing slash kept.
std::string CleanPath(std::string_view path);

// The path of a request target, percent-decoded; nullopt when it cannot be
// read (a malformed escape).
std::optional<std::string> TargetPath(std::string_view target);

}  // namespace tarn::net
