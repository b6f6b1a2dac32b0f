// The [tls] section: what reads, the line for what does not, and the
// backend's files checked once at start.
#include "service/settings/tls_settings.hpp"
#include "support/test_certs.hpp"

#include <gtest/gtest.h>

namespace tarn::service {
namespace {

struct TlsCase {
  const char* name;
  std::string conf;
  // Compared only when error is empty, so the rows that expect an error leave it empty.
  std::string settings;  // "cert|key|ca|bcert|bkey", or "none" for no section
  std::string error;
};

// Joins the five paths in a fixed order, so an unset one shows as an empty field: backend_ca alone
// gives "||/ca.pem||". This also keeps an empty section, "||||", apart from a missing one, "none".
std::string Summary(const TlsReading& r) {
  if (!r.settings) return "none";
  const auto& s = *r.settings;
  return s.certificate + "|" + s.private_key + "|" + s.backend_ca + "|" + s.backend_certificate + "|" +
         s.backend_private_key;
}

class TlsTable : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsTable, Reads) {
  const TlsCase& c = GetParam();
  // Loading the text and reading the section are separate steps. The text has to load in every
  // row, so an expected error can come only from ReadTls.
  auto loaded = ini::LoadBytes(c.conf);
  ASSERT_TRUE(loaded) << loaded.error;
  const TlsReading r = ReadTls(*loaded.file);
  EXPECT_EQ(r.error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(Summary(r), c.settings);
  }
}

// The last argument names each test after its row. GoogleTest needs these names to be unique and
// made of letters and digits, so name must hold no spaces. In the Everything row, d is set above
// the section and %(d)s/c.pem becomes /etc/t/c.pem.
INSTANTIATE_TEST_SUITE_P(
    Conf, TlsTable,
    ::testing::Values(
        TlsCase{"NoSection", "[websocket]\nport = 8080\ncertificate = /x.pem\n", "none", ""},
        TlsCase{"EmptySection", "[tls]\n", "||||", ""},
        TlsCase{"Listener", "[tls]\ncertificate = /etc/t/full.pem\nprivate_key = /etc/t/key.pem\n",
                "/etc/t/full.pem|/etc/t/key.pem|||", ""},
        TlsCase{"BackendOnly", "[tls]\nbackend_ca = /ca.pem\n", "||/ca.pem||", ""},
        TlsCase{"Everything",
                "d = /etc/t\n[tls]\ncertificate = %(d)s/c.pem\nprivate_key = \"%(d)s/k.pem\"\nbackend_ca = /ca.pem\n"
                "backend_certificate = /bc.pem\nbackend_private_key = /bk.pem\n",
                "/etc/t/c.pem|/etc/t/k.pem|/ca.pem|/bc.pem|/bk.pem", ""},
        TlsCase{"CertificateWithoutKey", "[tls]\ncertificate = /c.pem\n", "",
                R"(conf.ini [tls] private_key: "" is needed with certificate)"},
        TlsCase{"KeyWithoutCertificate", "[tls]\nprivate_key = /k.pem\n", "",
                R"(conf.ini [tls] certificate: "" is needed with private_key)"},
        TlsCase{"BackendKeyWithoutCertificate", "[tls]\nbackend_private_key = /k.pem\n", "",
                R"(conf.ini [tls] backend_certificate: "" is needed with backend_private_key)"},
        TlsCase{"EmptyPath", "[tls]\nbackend_ca =\n", "", R"(conf.ini [tls] backend_ca: "" is not a file path)"},
        TlsCase{"UnknownKey", "[tls]\ncert = /c.pem\n", "", "conf.ini [tls] cert: unknown key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackendTlsFiles, LoadOrNameTheKey) {
  test::TempDir dir;
  test::TestCa ca;
  const auto client = ca.Issue({"client"}, true);
  const auto other = ca.Issue({"other"}, true);
  const std::string ca_path = dir.Write("ca.pem", ca.CertificatePem());
  const std::string cert_path = dir.Write("client.pem", client.certificate);
  const std::string key_path = dir.Write("client.key", client.private_key);
  // A valid key, but for another certificate, so only the comparison with client.pem can fail.
  const std::string other_key = dir.Write("other.key", other.private_key);
  const std::string not_pem = dir.Write("junk.pem", "junk\n");
  // Only the path is made and nothing is written there, which gives the "no such file" cases.
  const std::string absent = dir.Path("absent.pem");
  struct Case {
    const char* name;
    // Filled by position, in the order certificate, private_key, backend_ca, backend_certificate,
    // backend_private_key. The first two stay empty because only the backend's files are checked
    // here.
    TlsSettings s;
    std::string error;
  };
  // An empty path counts as not set: the rows for the client certificate leave backend_ca empty
  // and expect no complaint about it. Each failing row has one bad file, so the key named in the
  // message is not in doubt.
  const Case cases[] = {
      {"nothing for the backend", {}, ""},
      {"CA and client pair", {"", "", ca_path, cert_path, key_path}, ""},
      {"CA absent",
       {"", "", absent, "", ""},
       "conf.ini [tls] backend_ca: \"" + absent + "\" open " + absent + ": no such file or directory"},
      {"CA not PEM",
       {"", "", not_pem, "", ""},
       "conf.ini [tls] backend_ca: \"" + not_pem + "\" no PEM certificate in " + not_pem},
      {"client certificate not PEM",
       {"", "", "", not_pem, key_path},
       "conf.ini [tls] backend_certificate: \"" + not_pem + "\" no PEM certificate in " + not_pem},
      {"client key absent",
       {"", "", "", cert_path, absent},
       "conf.ini [tls] backend_private_key: \"" + absent + "\" open " + absent + ": no such file or directory"},
      {"client key of another",
       {"", "", "", cert_path, other_key},
       "conf.ini [tls] backend_private_key: \"" + other_key + "\" does not match the certificate in " + cert_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check returns its message, and an empty string when all the files that are set load and
    // match.
    EXPECT_EQ(CheckBackendTlsFiles(c.s), c.error);
  }
}

}  // namespace
}  // namespace tarn::service
