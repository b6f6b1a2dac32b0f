// The operator's optional [operations] section: the operators' listener,
// the drain, audit lines, the viewers' listen address and two limits.
#pragma once

#include "ini/ini_file.hpp"
#include "service/settings/setting_values.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tarn::service {

// Every key is optional; an absent section leaves the service exactly as it
// is without one.
struct OperationsSettings {
  std::optional<ListenAddress> metrics;              // the operators' listener (/metrics, /healthz, /readyz)
  std::optional<std::chrono::seconds> drain;         // grace after SIGTERM/SIGINT; nullopt: signals kill
  bool audit = false;                                // print each relay's close line on stdout
  std::optional<boost::asio::ip::address> address;   // the main listener's address
  std::optional<std::size_t> max_backend_calls;      // backend calls at once
  std::optional<std::chrono::seconds> head_timeout;  // time to send a request head
};

// The section as read: the settings, or the one line that says which key
// did not read (and then the settings are not to be used).
struct OperationsReading {
  OperationsSettings settings;
  std::string error;  // empty: every key read

  explicit operator bool() const { return error.empty(); }
};

// The keys of [operations].
extern const SectionSchema<OperationsSettings> kOperationsSchema;

// Reads [operations] of a parsed conf.ini; a file without it reads as the
// default settings.
OperationsReading ReadOperations(const ini::File& file);

}  // namespace tarn::service
