// Request heads as the HTTP server reads them (the server's head parser, 1 MiB
// head limit, pipelined heads one after another), each served by the router;
// the routing path pieces and the relay's token mask on every target.
// An input that starts with '~' grows: bytes 1..2 give a count of 4 KiB units
// (up to 1 MiB) and byte 3 a byte, and the first '*' of the rest becomes that
// many of that byte, so small inputs reach single fields far over 64 KiB.
#include "net/http_head_parser.hpp"
#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "relay/websocket_vnc_proxy_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using Head = http::request<http::empty_body>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Answer {
  unsigned status;
  std::string location;
};

// Serves one request through a router with the relay's route mounted.
Answer Route(const Head& head) {
  static boost::asio::io_context ioc;
  static const tarn::net::HttpRouter router = [] {
    tarn::net::HttpRouter r;
    r.Handle("/websockify", [](tarn::net::HttpExchange&) -> boost::asio::awaitable<void> { co_return; });
    return r;
  }();
  tarn::net::Transport conn{boost::asio::ip::tcp::socket(ioc)};
  boost::beast::flat_buffer buf;
  tarn::net::HttpExchange ex(conn, buf, tarn::net::HttpRequest{head, {}});
  boost::asio::co_spawn(ioc, router.Serve(ex), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.restart();
  ioc.run();
  return {ex.response.result_int(), std::string(ex.response[http::field::location])};
}

// No pair named token keeps its value after masking, and masking again changes nothing.
void CheckMask(std::string_view target) {
  const std::string masked = tarn::relay::MaskToken(target);
  Check(tarn::relay::MaskToken(masked) == masked);
  const auto q = masked.find('?');
  if (q == std::string::npos) {
    Check(masked == target);
    return;
  }
  std::string_view query = std::string_view(masked).substr(q + 1);
  for (;;) {
    const auto end = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, end);
    if (pair.starts_with("token=")) Check(pair == "token=***");
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
}

void CheckPath(std::string_view target) {
  const auto path = tarn::net::TargetPath(target);
  if (!path || *path == "*") return;
  const std::string clean = tarn::net::CleanPath(*path);
  Check(!clean.empty() && clean.front() == '/');
  Check(tarn::net::CleanPath(clean) == clean);
}

// The input as the bytes a client sends, a grown one expanded.
std::string Expand(std::string_view in) {
  if (in.size() < 4 || in[0] != '~') return std::string(in);
  const std::size_t units = (static_cast<unsigned char>(in[1]) << 8 | static_cast<unsigned char>(in[2])) % 257;
  const char fill = in[3];
  std::string_view rest = in.substr(4);
  const auto star = rest.find('*');
  if (star == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, star));
  out.append(units * 4096, fill);
  out.append(rest.substr(star + 1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = Expand({reinterpret_cast<const char*>(data), size});
  std::string_view rest(input);
  // the server reads heads until one fails or carries a body it will not read
  for (int heads = 0; heads < 8 && !rest.empty(); ++heads) {
    tarn::net::HttpHeadParser parser(tarn::net::kMaxRequestHeadBytes);
    boost::beast::error_code ec;
    while (!parser.is_header_done() && !rest.empty()) {
      const std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      Check(n <= rest.size());
      rest.remove_prefix(n);
      if (ec || n == 0) break;
    }
    if (ec || !parser.is_header_done()) return 0;
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    Head head = parser.release();
    const std::string target(head.target());

    CheckPath(target);
    CheckMask(target);

    // a redirect leads to the canonical path at once: never a second redirect, never a bad request
    const Answer first = Route(head);
    if (first.status == 301) {
      Check(!first.location.empty());
      head.target(first.location);
      const Answer second = Route(head);
      Check(second.status != 301 && second.status != 400);
    }
    if (has_body) break;
  }
  return 0;
}
