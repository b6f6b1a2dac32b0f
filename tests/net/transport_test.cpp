// The transport from the dialling side: a dialled socket wrapped in a client
// TLS session reaches the server's TLS listener, the name it dials checked
// against the certificate, and Beast speaks HTTP over it as over a socket.
#include "net/transport.hpp"
#include "net/dial.hpp"
#include "net/http_server.hpp"
#include "net/tls_server_context.hpp"
#include "support/test_certs.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

namespace tarn::net {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A failed read or write comes back as an error code in the tuple instead of being thrown, so the
// coroutine below can inspect both results.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// OpenSSL writes with write(2): a peer gone raises SIGPIPE, which the service ignores as here
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A client context that trusts only `ca_pem` and verifies the server.
SSL_CTX* ClientContext(const std::string& ca_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The store takes its own reference to the certificate, so freeing `ca` right after leaves the
  // store's copy valid.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  BIO_free(bio);
  // Without SSL_VERIFY_PEER a client finishes the handshake whatever the verification finds, and
  // the two cases that must fail would pass.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

struct DialCase {
  const char* name;
  std::string server_name;  // what the client dials by
  bool served;              // the handshake passes and the request is answered
};
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class ClientTls : public ::testing::TestWithParam<DialCase> {};

TEST_P(ClientTls, DialledSocketWrappedInTlsReachesTheListener) {
  ASSERT_TRUE(kSigpipeIgnored);
  const DialCase& c = GetParam();
  test::TempDir dir;
  test::TestCa ca;
  const auto pair = ca.Issue({"localhost", "127.0.0.1"});
  const auto cert = dir.Write("s.crt", pair.certificate);
  const auto key = dir.Write("s.key", pair.private_key);
  // The server is given this object's address, so it is declared first: locals are destroyed in
  // reverse order and the holder outlives the server.
  TlsContextHolder holder{cert, key, TlsServerContext::Load(cert, key).context};
  asio::io_context ioc;
  HttpRouter router;
  router.Handle("/who", [](HttpExchange& ex) -> asio::awaitable<void> {
    ex.response.body() = "over tls";
    co_return;
  });
  HttpServer server(ioc, router, HttpServerOptions{.head_timeout = 2s, .tls = &holder, .clients = {}});
  // Port 0 lets the kernel pick a free port, which the client reads back through LocalPort().
  // Listen returns an error that tests false on success.
  ASSERT_FALSE(server.Listen(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server.executor(), server.Serve(), asio::detached);

  SSL_CTX* ctx = ClientContext(ca.CertificatePem());
  std::optional<boost::system::error_code> handshake;
  std::string answer;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Every case dials the same address and varies only `server_name`, so a different outcome
        // comes from the certificate check and not from the connection.
        DialResult d = co_await Dial("127.0.0.1:" + std::to_string(server.LocalPort()), 2s);
        if (d.err) {
          // The dial's error goes into `answer` while `handshake` stays empty; the assertion after
          // the loop then prints it as the reason.
          answer = d.err.text();
          co_return;
        }
        Transport& conn = *d.conn;
        auto tls = TlsSession::Client(ctx, conn.socket(), c.server_name);
        if (!tls) co_return;
        conn.StartTls(std::move(tls));
        Deadline deadline(conn.get_executor());
        deadline.Set(std::chrono::steady_clock::now() + 2s);
        handshake = co_await conn.Handshake(deadline);
        // A refused handshake leaves `answer` empty, which the failing cases check to show that no
        // response got through.
        if (*handshake) co_return;
        http::request<http::string_body> req{http::verb::get, "/who", 11};
        req.set(http::field::host, "localhost");
        auto [wec, wn] = co_await http::async_write(conn, req, use_tuple);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(conn, buf, res, use_tuple);
        if (!wec && !rec) answer = res.body();
        conn.Close();
      },
      [&](std::exception_ptr) {
        server.Stop();
        ioc.stop();
      });
  ioc.run_for(10s);
  // Freed once the loop has returned, as the coroutine uses `ctx` by reference, and before the
  // assertions, since a failing ASSERT_TRUE leaves the test at once.
  SSL_CTX_free(ctx);
  ASSERT_TRUE(handshake.has_value()) << answer;
  if (c.served) {
    EXPECT_FALSE(*handshake) << handshake->message();
    EXPECT_EQ(answer, "over tls");
  } else {
    EXPECT_TRUE(*handshake) << "a certificate that does not name the server passed";
    EXPECT_EQ(answer, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ClientTls,
                         ::testing::Values(DialCase{"host_name", "localhost", true},
                                           DialCase{"address", "127.0.0.1", true},
                                           DialCase{"other_host_name", "elsewhere.example", false},
                                           DialCase{"other_address", "127.0.0.2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::net
