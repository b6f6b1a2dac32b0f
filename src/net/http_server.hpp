// The HTTP/1.1 server: one listener (every local address, or one address),
// one coroutine per connection (keep-alive between requests) whose request
// heads have a time limit, the router deciding who answers, the drain, and
// the hand-over of a raw connection to a route that takes it.
#pragma once

#include "net/client_address.hpp"
#include "net/http_request.hpp"
#include "net/http_router.hpp"
#include "net/net_error.hpp"
#include "net/tls_server_context.hpp"
#include "net/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarn::net {

// The request head limit; a larger head is answered with 431.
inline constexpr std::size_t kMaxRequestHeadBytes = 1 << 20;

// Limits the server holds on its own.
struct HttpServerOptions {
  // A connection opens (its PROXY header read, its TLS handshake done)
  // within this time of being accepted, then delivers each whole request head
  // within this time of being open, and of its previous response when kept
  // alive; otherwise it is closed without an answer.
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(10);
  // When set, every connection is TLS: its handshake, with the holder's
  // current pair, is part of the opening (a failure is counted as a failed
  // handshake). With clients.proxy_protocol it follows the PROXY header.
  // Outlives the server.
  TlsContextHolder* tls = nullptr;
  // Who the client is behind trusted proxies (a PROXY header opening each
  // connection, X-Forwarded-For on each request); by default the peer.
  ClientAddressOptions clients;
};

class HttpServer {
 public:
  // Where temporary accept failures and connections ended by an error are
  // reported; stderr with a time stamp by default.
  using AcceptLog = std::function<void(const std::string& line)>;

  HttpServer(boost::asio::io_context& ioc, const HttpRouter& router, HttpServerOptions options = {});

  // Opens ":port" on every local address, IPv4 and IPv6 on one dual-stack
  // socket (port 0: the system chooses). The error reads like
  // "listen tcp :8080: bind: address already in use".
  Error Listen(std::uint16_t port);
  // Opens `port` on that one local address ("listen tcp 127.0.0.1:8080: ...").
  Error Listen(const boost::asio::ip::address& host, std::uint16_t port);
  std::uint16_t LocalPort() const;

  // Accepts until accepting fails for good, serving each connection on a
  // coroutine of its own strand; temporary failures are retried after a
  // pause from 5 ms doubling up to 1 s. Returns why accepting ended.
  // Spawn it on executor(), the listener's own strand.
  boost::asio::awaitable<Error> Serve();
  boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }

  // Ends Serve (the listener closes); connections already served go on.
  void Stop();

  // Stop, and end every connection that waits for its next request; a
  // request under way is answered with Connection: close, and a connection
  // taken over by a route goes on.
  void Drain();

  void SetAcceptLog(AcceptLog log) { accept_log_ = std::move(log); }

  // Hands accepted connections to these executors in turn, each of an
  // io_context run by one thread, so a connection's work never crosses
  // threads. Without any, each connection gets a strand of the listener's
  // io_context.
  void SetWorkers(std::vector<boost::asio::any_io_executor> workers) { workers_ = std::move(workers); }

 private:
  boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket sock, boost::asio::ip::tcp::endpoint remote);
  // The opening: a PROXY header when the clients' options ask for one (which
  // may rename `remote`), then the TLS handshake on a TLS listener, both
  // within one time limit from the accept. Nothing when the connection failed
  // to open (it is closed then).
  boost::asio::awaitable<std::optional<Transport>> Open(boost::asio::ip::tcp::socket sock,
                                                        boost::asio::ip::tcp::endpoint& remote,
                                                        boost::beast::flat_buffer& buf);
  // The serving: request heads, each within a time limit of its own, and the
  // router's answers, until the connection ends or a route takes it over.
  boost::asio::awaitable<void> ServeRequests(Transport& conn, boost::asio::ip::tcp::endpoint remote,
                                             boost::beast::flat_buffer& buf);
  Error BindAndListen(const boost::asio::ip::tcp::endpoint& ep, const std::string& where);

  // A session as Drain sees it; its fields are touched on the session's executor only.
  struct IdleWatch {
    boost::asio::any_io_executor ex;
    boost::asio::ip::tcp::socket* sock = nullptr;  // null once the session has ended
    bool idle = false;                             // waiting for a request head with nothing buffered
  };

  boost::asio::io_context& ioc_;
  const HttpRouter& router_;
  HttpServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  AcceptLog accept_log_;
  std::vector<boost::asio::any_io_executor> workers_;
  std::size_t next_worker_ = 0;
  std::atomic<bool> draining_{false};
  // shared with the sessions, whose frames may outlive the server at exit
  struct SessionSet {
    std::mutex mu;
    std::unordered_set<std::shared_ptr<IdleWatch>> all;
  };
  std::shared_ptr<SessionSet> sessions_ = std::make_shared<SessionSet>();
};

}  // namespace tarn::net
