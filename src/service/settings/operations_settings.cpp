#include "service/settings/operations_settings.hpp"

namespace tarn::service {
namespace {

constexpr std::int64_t kMaxSeconds = 1'000'000'000;  // far beyond any grace, far below clock overflow
constexpr std::int64_t kMaxBackendCalls = 1'000'000;

}  // namespace

OperationsReading ReadOperations(const ini::File& file) {
  OperationsReading out;
  const ini::Section* section = file.FindSection("operations");
  if (section == nullptr) return out;
  OperationsSettings& s = out.settings;
  out.error = ReadSection(*section, "operations", [&s](const std::string& name, const std::string& value) {
    std::string why;
    if (name == "metrics") {
      s.metrics = HostPort(value);
      if (!s.metrics) why = "is not an address and port such as 127.0.0.1:9120, [::1]:9120 or :9120";
    } else if (name == "drain") {
      if (auto n = WholeNumber(value, 0, kMaxSeconds)) {
        s.drain = std::chrono::seconds(*n);
      } else {
        why = "is not a number of seconds from 0 to 1000000000";
      }
    } else if (name == "audit") {
      if (auto f = Flag(value)) {
        s.audit = *f;
      } else {
        why = "is neither true nor false";
      }
    } else if (name == "address") {
      s.address = IpAddress(value);
      if (!s.address) why = "is not an IP address";
    } else if (name == "max_backend_calls") {
      if (auto n = WholeNumber(value, 1, kMaxBackendCalls)) {
        s.max_backend_calls = static_cast<std::size_t>(*n);
      } else {
        why = "is not a number from 1 to 1000000";
      }
    } else if (name == "head_timeout") {
      if (auto n = WholeNumber(value, 1, kMaxSeconds)) {
        s.head_timeout = std::chrono::seconds(*n);
      } else {
        why = "is not a number of seconds from 1 to 1000000000";
      }
    } else {
      why = kUnknownKey;
    }
    return why;
  });
  return out;
}

}  // namespace tarn::service
