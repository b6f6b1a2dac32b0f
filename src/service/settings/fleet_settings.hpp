// The operator's optional [fleet] section: the store that every instance of
// the service shares (sessions, ends), this instance's name in it, how long
// what it holds there outlives it, how long an admission waits for the
// store, and what admissions do while the store is down. Absent, the service
// is exactly as it is without it.
#pragma once

#include "ini/ini_file.hpp"
#include "service/fleet/store_address.hpp"
#include "service/settings/setting_values.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarn::service {

// What admissions do while the store cannot be asked.
enum class WhenStoreDown {
  kOpen,    // this instance's own list and limits, as without [fleet]
  kClosed,  // 503 with Retry-After before the backend is asked
};

struct FleetSettings {
  fleet::StoreAddress store;      // required; its password is never printed
  std::string store_ca;           // trusted instead of the system's store for rediss://
  std::string store_certificate;  // client certificate for a store that asks for one
  std::string store_private_key;  // its key
  std::string instance;           // empty: the host name and the viewers' port
  std::chrono::milliseconds lease{30'000};
  std::chrono::milliseconds store_timeout{50};
  WhenStoreDown when_store_down = WhenStoreDown::kOpen;
};

struct FleetReading {
  std::optional<FleetSettings> settings;  // nullopt: no [fleet] section
  std::string error;                      // empty: every key read

  explicit operator bool() const { return error.empty(); }
};

// The keys of [fleet].
extern const SectionSchema<FleetSettings> kFleetSchema;

// Reads [fleet]: `store` is needed, the certificate and its key come together.
FleetReading ReadFleet(const ini::File& file);

// Loads store_ca, store_certificate and store_private_key once at start;
// empty, or the line naming the key and the file's error.
std::string CheckFleetTlsFiles(const FleetSettings& fleet);

// The instance's name: as set, or "<host name>:<viewers' port>".
std::string InstanceName(const FleetSettings& fleet, std::int64_t port);

}  // namespace tarn::service
