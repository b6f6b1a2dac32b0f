// Certificates and private keys read from PEM files: the one reader behind the
// viewers' listener and the backend's client files (and whatever TLS comes
// next), so that every file is read, and refused, alike.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tarn::net {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The whole file in `out`, or false and the error text "open <path>: <reason>"
// (or "read <path>: input/output error") in `error`.
bool ReadFile(const std::string& path, std::string& out, std::string& error);

// How the first certificate of a file is read: a served chain's leaf may carry
// trust settings ("TRUSTED CERTIFICATE"), a CA or client file's may not.
enum class PemFirst { kPlain, kWithTrust };

struct PemCertificates {
  std::vector<X509Ptr> certs;  // in the file's order
  std::string error;           // the file did not read; nothing else is set
  std::string reason;          // OpenSSL's reason where reading stopped ("no start line" at the end)
  bool clean_end = true;       // false: a block after the last certificate read is broken
};
PemCertificates ReadPemCertificates(const std::string& path, PemFirst first = PemFirst::kPlain);

struct PemKey {
  PkeyPtr key;         // null when the file did not read or holds no key
  std::string error;   // the file did not read
  std::string reason;  // OpenSSL's reason when no key read
};
// A key protected by a pass phrase is refused rather than prompted for.
PemKey ReadPemPrivateKey(const std::string& path);

}  // namespace tarn::net
