/*
 * Turns the operator's [tls] section into a value and, in a separate step, proves that the files
 * it names can be loaded. Reading runs the key table through ReadKeys, where each row stores one
 * path, and then turns down a half-set pair. The file check works on the result and counts on that
 * pairing, since it opens a private key only when a certificate is set.
 */
#include "service/settings/tls_settings.hpp"

#include "net/pem_files.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string_view>

namespace tarn::service {

namespace {

std::string KeyLine(std::string_view key, std::string_view value, std::string_view why) {
  return KeyError("tls", key, value, why);
}

// The member to fill is a template argument, so each table row gets a plain function of the same
// signature; an empty return means the value was taken.
template <std::string TlsSettings::*slot>
std::string ReadPath(const std::string& value, TlsSettings& s) {
  auto path = Path(value);
  if (!path) return "is not a file path";
  s.*slot = std::move(*path);
  return "";
}

using Key = KeyRule<TlsSettings>;

constexpr Key kKeys[] = {
    {"certificate", &ReadPath<&TlsSettings::certificate>, "none",
     "PEM chain, leaf first, of the viewers' listener; with private_key it speaks TLS"},
    {"private_key", &ReadPath<&TlsSettings::private_key>, "none", "PEM key of that leaf, without a pass phrase"},
    {"backend_ca", &ReadPath<&TlsSettings::backend_ca>, "the system's store",
     "PEM certificates trusted for an https backend"},
    {"backend_certificate", &ReadPath<&TlsSettings::backend_certificate>, "none",
     "PEM client certificate shown to a backend that asks for one"},
    {"backend_private_key", &ReadPath<&TlsSettings::backend_private_key>, "none", "PEM key of that certificate"},
};

}  // namespace

// constinit rules out run-time initialisation, so static initialisers in other source files can
// use the schema whatever order they run in.
constinit const SectionSchema<TlsSettings> kTlsSchema{"tls", kKeys};

TlsReading ReadTls(const ini::File& file) {
  TlsReading out;
  const ini::Section* section = file.FindSection(kTlsSchema.name);
  if (section == nullptr) return out;
  // Filled aside and moved out only at the end, so that a reading with an error carries no
  // half-read settings.
  TlsSettings s;
  out.error = ReadKeys(*section, kTlsSchema, s);
  if (!out.error.empty()) return out;
  // one half of a pair is a mistake, not a choice: say which half is missing
  auto pair = [&](const std::string& a, std::string_view a_name, const std::string& b, std::string_view b_name) {
    // Both set or both empty passes. With certificate empty and private_key = k.pem, the error
    // names certificate and says it is needed with private_key.
    if (a.empty() == b.empty()) return true;
    out.error = a.empty() ? KeyLine(a_name, "", fmt::format("is needed with {}", b_name))
                          : KeyLine(b_name, "", fmt::format("is needed with {}", a_name));
    return false;
  };
  if (!pair(s.certificate, "certificate", s.private_key, "private_key")) return out;
  if (!pair(s.backend_certificate, "backend_certificate", s.backend_private_key, "backend_private_key")) return out;
  out.settings = std::move(s);
  return out;
}

std::string CheckClientTlsFiles(const ClientTlsFiles& f) {
  auto line = [&](std::string_view key, std::string_view value, std::string_view why) {
    return KeyError(f.section, key, value, why);
  };
  if (!f.ca.empty()) {
    const auto ca = net::ReadPemCertificates(f.ca);
    if (!ca.error.empty()) return line(f.ca_key, f.ca, ca.error);
    if (ca.certs.empty()) return line(f.ca_key, f.ca, fmt::format("no PEM certificate in {}", f.ca));
  }
  if (f.certificate.empty()) return {};
  const auto cert = net::ReadPemCertificates(f.certificate);
  if (!cert.error.empty()) return line(f.certificate_key, f.certificate, cert.error);
  if (cert.certs.empty())
    return line(f.certificate_key, f.certificate, fmt::format("no PEM certificate in {}", f.certificate));
  const auto key = net::ReadPemPrivateKey(f.private_key);
  if (!key.error.empty()) return line(f.private_key_key, f.private_key, key.error);
  if (!key.key)
    return line(f.private_key_key, f.private_key,
                fmt::format("no PEM private key (without pass phrase) in {}", f.private_key));
  // Only the first certificate is compared, so the file must begin with the leaf. A mismatch
  // leaves an entry in OpenSSL's per-thread error queue, which a later TLS call on this thread
  // could take for its own failure, hence the clearing.
  if (X509_check_private_key(cert.certs.front().get(), key.key.get()) != 1) {
    ERR_clear_error();
    return line(f.private_key_key, f.private_key, fmt::format("does not match the certificate in {}", f.certificate));
  }
  return {};
}

std::string CheckBackendTlsFiles(const TlsSettings& tls) {
  return CheckClientTlsFiles({"tls", "backend_ca", "backend_certificate", "backend_private_key", tls.backend_ca,
                              tls.backend_certificate, tls.backend_private_key});
}

}  // namespace tarn::service
