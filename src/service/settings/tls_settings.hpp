// The operator's optional [tls] section: the viewers' listener's certificate
// and key, and what the backend client trusts and presents. Read once at
// start and handed down as a value.
#pragma once

#include "ini/ini_file.hpp"
#include "service/settings/setting_values.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

struct TlsSettings {
  std::string certificate;          // PEM chain, leaf first; with private_key, the listener speaks TLS
  std::string private_key;          // PEM key of the leaf
  std::string backend_ca;           // trusted instead of the system's store for https backends
  std::string backend_certificate;  // client certificate shown to backends that ask for one
  std::string backend_private_key;  // its key

  bool ServesTls() const { return !certificate.empty(); }
};

// The section as read: nullopt settings when conf.ini has no [tls]; or the
// one line that says which key did not read.
struct TlsReading {
  std::optional<TlsSettings> settings;
  std::string error;  // empty: every key read

  explicit operator bool() const { return error.empty(); }
};

// The keys of [tls].
extern const SectionSchema<TlsSettings> kTlsSchema;

// Reads [tls]: every key a path; certificate and private_key come together,
// as do backend_certificate and backend_private_key.
TlsReading ReadTls(const ini::File& file);

// The files a TLS client trusts and shows, each with the key of its section
// that names it; an empty path is not set.
struct ClientTlsFiles {
  std::string_view section;
  std::string_view ca_key, certificate_key, private_key_key;
  const std::string& ca;
  const std::string& certificate;
  const std::string& private_key;
};

// Loads a TLS client's files once at start, so that a path that does not
// load fails the start rather than every connection; empty, or the line
// naming the key and the file's error.
std::string CheckClientTlsFiles(const ClientTlsFiles& files);

// The backend's files, [tls] backend_ca, backend_certificate and backend_private_key.
std::string CheckBackendTlsFiles(const TlsSettings& tls);

}  // namespace tarn::service
