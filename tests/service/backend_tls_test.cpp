// The authorization request to an https backend with [tls]'s files: a
// private CA trusted instead of the system's store, a client certificate for
// a backend that requires one, and a wrong CA refused with the same error
// line as any untrusted certificate.
#include "service/backend/backend_request.hpp"
#include "support/test_certs.hpp"
#include "support/tls_backend.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <csignal>
#include <optional>

namespace tarn::service {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::TestCa;
using test::TlsBackend;

// the HTTPS backend writes with write(2): a client gone raises SIGPIPE, which the service ignores as here
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr std::string_view kReply = R"({"status":"success","msg":"127.0.0.1:5901"})";

RespResult Call(const std::string& server, RespOptions opts) {
  boost::asio::io_context ctx;
  std::optional<RespResult> out;
  {
    BackendClient client(server, "k3y", opts);
    client.AsyncResp("n", "1", "tok", boost::asio::bind_executor(ctx, [&out](RespResult r) { out = std::move(r); }));
    ctx.run_for(15s);
  }
  if (!out) ADD_FAILURE() << "call did not complete in time";
  return out.value_or(RespResult{});
}

struct BackendTls : ::testing::Test {
  TempDir dir;
  TestCa backend_ca{"backend CA"};
  TestCa other_ca{"some other CA"};
  TestCa client_ca{"client CA"};
  test::PemPair served = backend_ca.Issue({"localhost", "127.0.0.1"});
  test::PemPair client = client_ca.Issue({"tarnbox-wsvnc"}, /*client=*/true);
  std::string backend_ca_file = dir.Write("backend-ca.pem", backend_ca.CertificatePem());
  std::string other_ca_file = dir.Write("other-ca.pem", other_ca.CertificatePem());
  std::string client_cert_file = dir.Write("client.pem", client.certificate);
  std::string client_key_file = dir.Write("client.key", client.private_key);

  static std::string Url(const TlsBackend& b) { return fmt::format("https://localhost:{}", b.port()); }
  RespOptions Trusting(std::string ca) const {
    RespOptions o;
    o.timeout = 5s;
    o.tls.ca = std::move(ca);
    return o;
  }
};

TEST_F(BackendTls, PrivateCaIsTrustedInsteadOfTheSystemStore) {
  TlsBackend backend(served.certificate, served.private_key, std::string(kReply));
  const RespResult trusted = Call(Url(backend), Trusting(backend_ca_file));
  EXPECT_EQ(trusted.err, std::nullopt);
  EXPECT_EQ(trusted.body, kReply);

  // the system's store does not know the private CA; a wrong CA fails the same way, names still checked
  const RespResult system = Call(Url(backend), Trusting(""));
  const RespResult wrong = Call(Url(backend), Trusting(other_ca_file));
  ASSERT_TRUE(system.err);
  const std::string expected = fmt::format(
      "Post \"https://localhost:{}/api/nservice/WebSocketService\": SSL certificate problem: unable to get local "
      "issuer certificate",
      backend.port());
  EXPECT_EQ(*system.err, expected);
  EXPECT_EQ(wrong.err, system.err);

  // the name is checked against the certificate also with a private CA
  const test::PemPair elsewhere = backend_ca.Issue({"elsewhere.example"});
  TlsBackend misnamed(elsewhere.certificate, elsewhere.private_key, std::string(kReply));
  const RespResult name = Call(Url(misnamed), Trusting(backend_ca_file));
  ASSERT_TRUE(name.err);
  EXPECT_NE(name.err->find("SSL"), std::string::npos) << *name.err;
  EXPECT_EQ(backend.served(), 1);
}

TEST_F(BackendTls, ClientCertificateForABackendThatRequiresOne) {
  TlsBackend backend(served.certificate, served.private_key, std::string(kReply), client_ca.CertificatePem());
  const RespResult without = Call(Url(backend), Trusting(backend_ca_file));
  ASSERT_TRUE(without.err);
  EXPECT_EQ(backend.served(), 0);

  RespOptions with = Trusting(backend_ca_file);
  with.tls.certificate = client_cert_file;
  with.tls.private_key = client_key_file;
  const RespResult shown = Call(Url(backend), with);
  EXPECT_EQ(shown.err, std::nullopt);
  EXPECT_EQ(shown.body, kReply);
  EXPECT_EQ(backend.client_cn(), "tarnbox-wsvnc");
}

}  // namespace
}  // namespace tarn::service
