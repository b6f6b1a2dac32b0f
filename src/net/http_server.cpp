#include "net/http_server.hpp"

#include "net/deadline.hpp"
#include "net/http_head_parser.hpp"
#include "net/line_writer.hpp"
#include "net/tls_session.hpp"
#include "net/transport.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <exception>
#include <memory>

namespace tarn::net {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Accept failures after which waiting and trying again can succeed.
bool IsTemporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EINTR:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string PauseText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool WantsClose(const http::response<http::string_body>& res) {
  auto v = res[http::field::connection];
  return v.find("close") != std::string_view::npos || v.find("Close") != std::string_view::npos;
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, const HttpRouter& router, HttpServerOptions options)
    : ioc_(ioc),
      router_(router),
      options_(options),
      acceptor_(asio::make_strand(ioc)),
      accept_log_([](const std::string& line) { StderrLine(line); }) {
  if (options_.head_timeout <= std::chrono::nanoseconds::zero())
    options_.head_timeout = HttpServerOptions{}.head_timeout;
}

Error HttpServer::Listen(std::uint16_t port) {
  boost::system::error_code ec;
  const std::string where = fmt::format("listen tcp :{}", port);
  // one dual-stack socket; a host without IPv6 falls back to IPv4 alone
  tcp::endpoint ep(tcp::v6(), port);
  acceptor_.open(ep.protocol(), ec);
  if (ec) {
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return IoError(where + ": socket", ec);
  } else {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  return BindAndListen(ep, where);
}

Error HttpServer::Listen(const asio::ip::address& host, std::uint16_t port) {
  const std::string where = host.is_v6() ? fmt::format("listen tcp [{}]:{}", host.to_string(), port)
                                         : fmt::format("listen tcp {}:{}", host.to_string(), port);
  const tcp::endpoint ep(host, port);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) return IoError(where + ": socket", ec);
  return BindAndListen(ep, where);
}

Error HttpServer::BindAndListen(const tcp::endpoint& ep, const std::string& where) {
  boost::system::error_code ec;
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return IoError(where + ": bind", ec);
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return IoError(where + ": listen", ec);
  }
  return {};
}

std::uint16_t HttpServer::LocalPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::Stop() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);  // the pending accept ends with operation_aborted
  });
}

void HttpServer::Drain() {
  draining_.store(true);
  Stop();
  std::lock_guard lk(sessions_->mu);
  // each session's socket is cancelled on its own executor, where the
  // session marks itself idle or gone; a busy one sees draining_ later
  for (const auto& w : sessions_->all) {
    asio::post(w->ex, [w] {
      boost::system::error_code ec;
      if (w->sock != nullptr && w->idle) w->sock->cancel(ec);  // the session ends on the aborted read
    });
  }
}

asio::awaitable<Error> HttpServer::Serve() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  asio::steady_timer backoff(acceptor_.get_executor());
  boost::system::error_code lec;
  // the address the listener holds: [::] on every address, else its one address
  const std::string where = "accept tcp " + FormatEndpoint(acceptor_.local_endpoint(lec));
  for (;;) {
    asio::any_io_executor conn_ex =
        workers_.empty() ? asio::any_io_executor(asio::make_strand(ioc_)) : workers_[next_worker_++ % workers_.size()];
    auto [ec, sock] = co_await acceptor_.async_accept(conn_ex, use_tuple);
    if (ec) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return IoError(where, ec);
      if (!IsTemporary(ec)) co_return IoError(where + ": accept4", ec);
      pause = pause.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
      accept_log_(fmt::format("http: Accept error: {}; retrying in {}", IoError(where + ": accept4", ec).text(),
                              PauseText(pause)));
      backoff.expires_after(pause);
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    pause = 0ms;
    auto ex = sock.get_executor();
    boost::system::error_code pec;
    const tcp::endpoint peer = sock.remote_endpoint(pec);
    if (pec) continue;  // the client is gone before its first byte; its socket closes here
    // an error thrown in one connection's work ends that connection alone
    asio::co_spawn(ex, Session(std::move(sock), peer), [log = accept_log_, peer](std::exception_ptr e) {
      if (!e) return;
      const std::string what = ThrownText(e);
      log(what.empty() ? fmt::format("http: connection from {} ended by an error", FormatEndpoint(peer))
                       : fmt::format("http: connection from {} ended by an error: {}", FormatEndpoint(peer), what));
    });
  }
}

asio::awaitable<void> HttpServer::Session(tcp::socket sock, tcp::endpoint remote) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // non-blocking from here on, so that a WebSocket made of this connection
  // can ask the kernel first and never block its thread
  sock.non_blocking(true, ec);
  if (ec) co_return;
  boost::beast::flat_buffer buf;
  std::optional<Transport> conn = co_await Open(std::move(sock), remote, buf);
  if (conn) co_await ServeRequests(*conn, remote, buf);
}

asio::awaitable<std::optional<Transport>> HttpServer::Open(tcp::socket sock, tcp::endpoint& remote,
                                                           boost::beast::flat_buffer& buf) {
  boost::system::error_code ec;
  // a plain connection without a PROXY header is open as accepted: no time limit armed, no call made
  // (clang-tidy 14 reads a co_return's operand twice and sees two moves of one socket)
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move)
  if (!options_.clients.proxy_protocol && options_.tls == nullptr) co_return Transport(std::move(sock));
  // the PROXY header and the TLS handshake come within one time limit from the accept
  Deadline deadline(sock.get_executor());
  deadline.Set(std::chrono::steady_clock::now() + options_.head_timeout);
  if (options_.clients.proxy_protocol) {
    // only a trusted proxy names the client: anyone else is closed without an answer
    if (!options_.clients.trusted.Contains(remote.address())) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return std::nullopt;
    }
    const ProxyHeader preamble = co_await ReadProxyPreamble(sock, buf, deadline.Guard());
    deadline.Done();
    if (preamble.state != ProxyHeaderState::kDone) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return std::nullopt;
    }
    // LOCAL (a health check): the proxy's own address stands
    if (preamble.source) remote = *preamble.source;
  }
  if (options_.tls == nullptr) co_return Transport(std::move(sock));
  // bytes read past a PROXY header are the start of the handshake
  const auto early = buf.cdata();
  auto tls = TlsSession::Server(*options_.tls->Current(), sock,
                                std::string_view(static_cast<const char*>(early.data()), early.size()));
  buf.consume(buf.size());
  if (!tls) co_return std::nullopt;
  Transport conn(std::move(sock), std::move(tls));
  if (co_await conn.Handshake(deadline)) {
    options_.tls->CountHandshakeFailure();
    conn.Drop();
    co_return std::nullopt;
  }
  co_return std::move(conn);
}

asio::awaitable<void> HttpServer::ServeRequests(Transport& conn, tcp::endpoint remote, boost::beast::flat_buffer& buf) {
  auto watch = std::make_shared<IdleWatch>(IdleWatch{conn.get_executor(), &conn.socket(), false});
  {
    std::lock_guard lk(sessions_->mu);
    sessions_->all.insert(watch);
  }
  struct Unwatch {
    std::shared_ptr<SessionSet> set;
    std::shared_ptr<IdleWatch> watch;
    ~Unwatch() {
      watch->sock = nullptr;
      std::lock_guard lk(set->mu);
      set->all.erase(watch);
    }
  } unwatch{sessions_, watch};
  // each request head comes whole within its time limit, or the read is cancelled
  Deadline head_deadline(conn.get_executor());
  for (;;) {
    watch->idle = buf.size() == 0;
    if (watch->idle && draining_.load()) {
      conn.Drop();
      co_return;
    }
    HttpHeadParser parser(kMaxRequestHeadBytes);
    head_deadline.Set(std::chrono::steady_clock::now() + options_.head_timeout);
    auto [rec, n] = co_await http::async_read_header(conn, buf, parser,
                                                     asio::bind_cancellation_slot(head_deadline.Guard(), use_tuple));
    watch->idle = false;
    head_deadline.Done();
    if (head_deadline.Expired()) {
      // a head that never came gets no answer
      conn.Drop();
      co_return;
    }
    if (rec) {
      std::optional<http::status> refusal;
      if (rec == http::error::header_limit) {
        refusal = http::status::request_header_fields_too_large;
      } else if (rec != http::error::end_of_stream && rec != asio::error::eof && rec != http::error::partial_message &&
                 rec.category() != boost::system::system_category() &&
                 rec.category() != asio::error::get_ssl_category()) {
        refusal = http::status::bad_request;
      }
      if (!refusal) {
        conn.Drop();
        co_return;
      }
      http::response<http::string_body> res;
      SetRefusal(res, *refusal);
      res.prepare_payload();
      co_await http::async_write(conn, res, use_tuple);
      conn.Shutdown();
      co_return;
    }
    // a request body we do not read would be taken for the next request head
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    HttpRequest request{parser.release(), remote};
    request.remote = RequestClient(options_.clients, remote, request.head);
    HttpExchange ex(conn, buf, std::move(request));
    const bool keep = ex.request.head.keep_alive();
    co_await router_.Serve(ex);
    if (ex.taken_over()) co_return;

    auto& res = ex.response;
    const bool again = keep && !has_body && !WantsClose(res) && !draining_.load();
    res.keep_alive(again);
    if (!again) res.set(http::field::connection, "close");
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(conn, res, use_tuple);
    if (wec || !again) {
      boost::system::error_code ec;
      conn.ShutdownSend(ec);  // a peer gone already leaves nothing to end
      co_return;
    }
  }
}

}  // namespace tarn::net
