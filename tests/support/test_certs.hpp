// A certificate authority made in the test, and the certificates and keys it
// issues, as PEM text and as files in a directory of the test's own. EC P-256
// keys: quick to make.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::test {

struct PemPair {
  std::string certificate;  // PEM, leaf first then the issuing CA when asked
  std::string private_key;  // PEM (PKCS#8)
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "tarnbox test CA") : key_(NewKey()), cert_(X509_new(), X509_free) {
    Fill(cert_.get(), name, key_.get(), nullptr, key_.get(), std::chrono::hours(-1), std::chrono::hours(24 * 30),
         /*ca=*/true, {}, false);
  }

  std::string CertificatePem() const { return ToPem(cert_.get()); }

  // A leaf for `names` (DNS names, or IP addresses), valid from `from` to
  // `until` relative to now; `chain` appends this CA after the leaf.
  PemPair Issue(const std::vector<std::string>& names, bool client = false,
                std::chrono::seconds from = std::chrono::hours(-1), std::chrono::seconds until = std::chrono::hours(24),
                bool chain = false) const {
    auto key = NewKey();
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    Fill(x.get(), names.empty() ? "leaf" : names.front(), key.get(), cert_.get(), key_.get(), from, until, false, names,
         client);
    PemPair out{ToPem(x.get()), KeyPem(key.get())};
    if (chain) out.certificate += CertificatePem();
    return out;
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key NewKey() {
    Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k) throw std::runtime_error("EVP_EC_gen failed");
    return k;
  }

  static void Fill(X509* x, const std::string& cn, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                   std::chrono::seconds from, std::chrono::seconds until, bool ca,
                   const std::vector<std::string>& names, bool client) {
    static long serial = 1;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial + static_cast<long>(std::rand() % 100000) * 1000);
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(until.count()));
    X509_set_pubkey(x, subject_key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : n);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      if (e == nullptr) throw std::runtime_error("bad extension " + value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    add(NID_subject_key_identifier, "hash");
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_authority_key_identifier, "keyid");
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
      std::string san;
      for (const auto& name : names) {
        if (!san.empty()) san += ',';
        const bool ip = name.find_first_not_of("0123456789.:") == std::string::npos;
        san += (ip ? "IP:" : "DNS:") + name;
      }
      if (!san.empty()) add(NID_subject_alt_name, san);
    }
    if (X509_sign(x, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  }

  static std::string ToPem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    return Drain(b);
  }
  static std::string KeyPem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }
  static std::string Drain(BIO* b) {
    char* p = nullptr;
    const long len = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(len));
    BIO_free(b);
    return s;
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

// A directory of the test's own under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-tls-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` to `name` in the directory (replacing it) and returns the path.
  std::string Write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarn::test
