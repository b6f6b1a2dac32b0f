// [tls] on the service binary: files that do not load stop the start with
// one line naming the key; SIGHUP serves a renewed pair to new handshakes,
// keeps the old one (and says why) when the new one does not load, and
// leaves open connections alone; /metrics shows the expiry and the failures.
#include "support/metrics_scrape.hpp"
#include "support/raw_socket.hpp"
#include "support/service_process.hpp"
#include "support/test_certs.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <map>
#include <thread>

namespace tarn::test {
namespace {

// Fetches the page over a new connection and returns the value text by sample name. No answer, or
// a status other than 200, gives an empty map, in which a lookup with [] yields an empty string.
std::map<std::string, std::string> Scrape(std::uint16_t port) {
  auto s = RawSocket::Connect(port);
  s.Send("GET /metrics HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n\r\n");
  auto a = ReadHttpAnswer(s);
  if (!a || a->status != 200) return {};
  return SampleLines(a->body);
}

// Gives the end of validity in Unix seconds, the form the expiry metric is compared in. When pem
// holds a chain, PEM_read_bio_X509 takes the first certificate in it.
std::int64_t NotAfter(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::tm tm{};
  // X509_get0_notAfter lends a pointer into x, so the time is copied to tm before x is freed.
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm);
  X509_free(x);
  // The broken-down time is in UTC. timegm reads it so, where mktime would shift it by the local
  // time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

TEST(TlsStart, FilesThatDoNotLoadStopTheStart) {
  TempDir dir;
  TestCa ca;
  const auto good = ca.Issue({"localhost"});
  const auto other = ca.Issue({"localhost"});
  // Has its own matching key, so the dates are the only thing wrong with this pair.
  const auto expired = ca.Issue({"localhost"}, false, -48h, -24h);
  const std::string cert = dir.Write("c.pem", good.certificate);
  const std::string key = dir.Write("k.pem", good.private_key);
  const std::string other_key = dir.Write("o.pem", other.private_key);
  const std::string old_cert = dir.Write("old.pem", expired.certificate);
  const std::string old_key = dir.Write("oldk.pem", expired.private_key);
  const std::string absent = dir.Path("absent.pem");
  const std::string junk = dir.Write("junk.pem", "junk\n");
  // One port serves all cases, since each process is waited for before the next one starts.
  const auto port = FreePort();
  const struct {
    const char* label;
    std::string tls;
    std::string line;
  } cases[] = {
      {"no certificate file", fmt::format("certificate = {}\nprivate_key = {}\n", absent, key),
       fmt::format("conf.ini [tls] certificate: \"{}\" open {}: no such file or directory", absent, absent)},
      {"key of another pair", fmt::format("certificate = {}\nprivate_key = {}\n", cert, other_key),
       fmt::format("conf.ini [tls] private_key: \"{}\" the private key in {} does not match the certificate in {}",
                   other_key, other_key, cert)},
      {"expired", fmt::format("certificate = {}\nprivate_key = {}\n", old_cert, old_key), ""},
      {"backend CA not PEM", fmt::format("backend_ca = {}\n", junk),
       fmt::format("conf.ini [tls] backend_ca: \"{}\" no PEM certificate in {}", junk, junk)},
      {"half a pair", fmt::format("certificate = {}\n", cert),
       "conf.ini [tls] private_key: \"\" is needed with certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceProcess p(TARN_BINARY, fmt::format("[websocket]\nport = {}\n[tls]\n{}", port, c.tls));
    const auto line = p.StderrLine();
    ASSERT_TRUE(line);
    // An empty line marks the expired case, which is matched in two parts: how the message starts
    // and the words "expired at". rfind with position 0 can match only at the start, so a result
    // of 0 means the line begins with that text.
    if (c.line.empty()) {
      EXPECT_EQ(line->rfind(fmt::format("conf.ini [tls] certificate: \"{}\" the certificate in", old_cert), 0), 0u)
          << *line;
      EXPECT_NE(line->find("expired at"), std::string::npos) << *line;
    } else {
      EXPECT_EQ(*line, c.line);
    }
    EXPECT_EQ(p.WaitExit(), 1);
  }
}

// Runs one service for each test on a newly issued pair. The configuration holds paths, so a test
// swaps the certificate by writing the same file names again and calling Hup.
class TlsReload : public ::testing::Test {
 protected:
  TlsReload() {
    cert_ = dir_.Write("fullchain.pem", first_.certificate);
    key_ = dir_.Write("key.pem", first_.private_key);
    // Built here and not in the initializers because the configuration needs the paths that the
    // two writes above return.
    service_.emplace(TARN_BINARY, fmt::format("[websocket]\nport = {}\n[operations]\nmetrics = 127.0.0.1:{}\n[tls]\n"
                                              "certificate = {}\nprivate_key = {}\n",
                                              port_, metrics_, cert_, key_));
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(service_->StdoutLine()) << "the banner";
    // the listeners open after the banner: wait until both accept
    for (std::uint16_t port : {port_, metrics_}) {
      // Connect throws while nothing accepts, so this tries up to 200 times, 20 ms apart: about 4
      // seconds for each port.
      for (int i = 0; i < 200; ++i) {
        try {
          RawSocket::Connect(port);
          break;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(20ms);
        }
      }
    }
  }

  TlsClientOptions Trusting() const {
    TlsClientOptions o;
    o.ca_pem = ca_.CertificatePem();
    return o;
  }
  // Makes a new handshake on each call, so it shows what new clients get now, not what an open
  // connection has. A failed try is closed and repeated up to 100 times; an empty string means
  // that none succeeded.
  std::string ServedSerial() {
    TlsClient c;
    for (int i = 0; i < 100; ++i) {
      if (c.Connect(port_, Trusting())) return c.PeerSerial();
      c.Close();
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // Returns once the signal is sent, not once the reload is done. Callers have to wait for a line
  // on standard error or poll ServedSerial.
  void Hup() { ASSERT_EQ(::kill(service_->pid(), SIGHUP), 0); }

  TempDir dir_;
  TestCa ca_;
  // Issued by ca_ during initialization, so ca_ must stay declared above it.
  PemPair first_ = ca_.Issue({"localhost"}, false, -1h, 24h, /*chain=*/true);
  std::string cert_;
  std::string key_;
  std::uint16_t port_ = FreePort();
  std::uint16_t metrics_ = FreePort();
  // Declared last so that it is destroyed first, while dir_ and the files the service was given
  // still exist.
  std::optional<ServiceProcess> service_;
};

TEST_F(TlsReload, NewPairForNewHandshakesOldKeptWhenTheNewDoesNotLoad) {
  const std::string first_serial = ServedSerial();
  ASSERT_FALSE(first_serial.empty());
  auto metrics = Scrape(metrics_);
  EXPECT_EQ(metrics["tarnbox_wsvnc_tls_certificate_expiry_timestamp_seconds"],
            std::to_string(NotAfter(first_.certificate)));
  // a connection open across the reloads, kept alive between requests
  TlsClient open;
  ASSERT_TRUE(open.Connect(port_, Trusting())) << open.error();

  // a key that does not read, then one of another pair: one line each, the first pair serves on
  dir_.Write("key.pem", "not a key\n");
  Hup();
  // Taking this line before key.pem is written again keeps the two failures apart, each with its
  // own message.
  EXPECT_EQ(
      service_->StderrLine().value_or("").rfind(
          fmt::format("tls: reload kept the served certificate: conf.ini [tls] private_key: \"{}\" no PEM private "
                      "key",
                      key_),
          0),
      0u);
  // This key reads well but belongs to a certificate that is not on disk, so the failure moves
  // from reading the key to comparing it with fullchain.pem.
  dir_.Write("key.pem", ca_.Issue({"localhost"}).private_key);
  Hup();
  EXPECT_EQ(service_->StderrLine().value_or(""),
            fmt::format("tls: reload kept the served certificate: conf.ini [tls] private_key: \"{}\" the private key "
                        "in {} does not match the certificate in {}",
                        key_, key_, cert_));
  EXPECT_EQ(ServedSerial(), first_serial);

  // a renewed pair: new handshakes get it, with nothing on standard error
  const PemPair renewed = ca_.Issue({"localhost"}, false, -1h, 72h, true);
  dir_.Write("fullchain.pem", renewed.certificate);
  dir_.Write("key.pem", renewed.private_key);
  // Sent only after both files are written. A reload between the two writes would find the new
  // certificate beside a key that does not match it and keep the old pair.
  Hup();
  std::string serial;
  // A reload that works prints nothing, so the change of serial is the sign to wait for.
  for (int i = 0; i < 100 && (serial = ServedSerial()) == first_serial; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(serial, first_serial);
  EXPECT_FALSE(service_->StderrLine(200ms));
  EXPECT_EQ(Scrape(metrics_)["tarnbox_wsvnc_tls_certificate_expiry_timestamp_seconds"],
            std::to_string(NotAfter(renewed.certificate)));

  // the connection made before the reloads still serves
  open.WriteAll("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // A 404 is enough: it is a complete answer over the session set up with the first certificate.
  // "HTTP/1.1 404" is 12 characters long.
  EXPECT_EQ(open.ReadHead().substr(0, 12), "HTTP/1.1 404");
}

TEST_F(TlsReload, HandshakeFailuresAreCounted) {
  ASSERT_FALSE(ServedSerial().empty());
  // Taken as a baseline, not assumed to be zero, because the fixture's own probes connect to the
  // TLS port without a handshake.
  const auto before = Scrape(metrics_)["tarnbox_wsvnc_tls_handshake_failures_total"];
  {
    auto raw = RawSocket::Connect(port_);
    // Plain HTTP where the server expects a TLS ClientHello: the first of the two failures.
    raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed());
  }
  {
    auto o = Trusting();
    // Caps the client at TLS 1.1, which the service is expected to refuse: the second failure.
    o.max_version = TLS1_1_VERSION;
    TlsClient old;
    EXPECT_FALSE(old.Connect(port_, o));
  }
  std::string after;
  // The count may rise a little after the client sees the failure, so the page is polled. From a
  // baseline of 3, the loop ends early at 5, and any other final value fails the check below.
  for (int i = 0; i < 100; ++i) {
    after = Scrape(metrics_)["tarnbox_wsvnc_tls_handshake_failures_total"];
    if (after == std::to_string(std::stoll(before) + 2)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after, std::to_string(std::stoll(before) + 2));
}

}  // namespace
}  // namespace tarn::test
