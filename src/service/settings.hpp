// The process-wide settings, read once from conf.ini at start and only read
// afterwards (without locks), and the operator's optional [operations]
// section, handed back to the entry as a value.
#pragma once

#include "ini/ini_file.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarn::service {

extern std::int64_t Port;   // listening port; 0 until a good load
extern std::string Server;  // backend base URL
extern std::string KEY;     // shared key sent to the backend; never printed

// Where a listener opens: a port on one address, or on every address.
struct ListenAddress {
  std::optional<boost::asio::ip::address> host;  // nullopt: every local address
  std::uint16_t port = 0;
};

// The [operations] section. Every key is optional; an absent section leaves
// the service exactly as it is without one.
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

// Reads [operations] of a parsed conf.ini; a file without it reads as the
// default settings.
OperationsReading ReadOperations(const ini::File& file);

// Loads conf.ini from the working directory; on failure prints one line on
// standard output and leaves the rest at the initial values. Returns the
// [operations] section of the file (the defaults when the file did not load).
OperationsReading init();

}  // namespace tarn::service
