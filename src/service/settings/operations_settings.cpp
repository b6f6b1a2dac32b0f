/*
 * Reads the [operations] section through a table of keys, each row holding the reader that checks
 * one value and stores it. ReadOperations finds the section and lets ReadKeys drive the table; the
 * first refusal ends the reading and becomes the error. Values go straight into the result, so
 * after an error the settings may be partly filled and the caller has to test the reading first.
 */
#include "service/settings/operations_settings.hpp"

namespace tarn::service {
namespace {

constexpr std::int64_t kMaxSeconds = 1'000'000'000;  // far beyond any grace, far below clock overflow

// whole seconds in the file's number syntax, as these keys have always been read
constexpr DurationRule kSeconds0{0, kMaxSeconds, DurationUnit::kNone, NumberSyntax::kFile};
// for keys where 0 makes no sense; with kNone no suffix is cut, so "10s" is refused
constexpr DurationRule kSeconds1{1, kMaxSeconds, DurationUnit::kNone, NumberSyntax::kFile};

using Key = KeyRule<OperationsSettings>;

constexpr Key kKeys[] = {
    {"metrics",
     [](const std::string& v, OperationsSettings& s) -> std::string {
       s.metrics = HostPort(v);
       return s.metrics ? "" : "is not an address and port such as 127.0.0.1:9120, [::1]:9120 or :9120";
     },
     "off", "the operators' listener (/metrics, /healthz, /readyz), never the viewers' port"},
    {"drain",
     [](const std::string& v, OperationsSettings& s) -> std::string {
       // "0" gives a drain of zero seconds, which is not the same as nullopt, the state without
       // the key
       s.drain = Duration(v, kSeconds0);
       return s.drain ? "" : "is not a number of seconds from 0 to 1000000000";
     },
     "off", "seconds of grace for the relays on SIGTERM or SIGINT; without it a signal ends the process"},
    {"audit",
     [](const std::string& v, OperationsSettings& s) -> std::string {
       const auto f = Flag(v);
       // f tests whether the word was known, not its value: "no" passes and stores false
       if (f) s.audit = *f;
       return f ? "" : "is neither true nor false";
     },
     "false", "print each relay's close line on standard output"},
    {"address",
     [](const std::string& v, OperationsSettings& s) -> std::string {
       s.address = IpAddress(v);
       return s.address ? "" : "is not an IP address";
     },
     "every local address", "the viewers' listener on this address only"},
    {"max_backend_calls",
     [](const std::string& v, OperationsSettings& s) -> std::string {
       const auto n = Number(v, {1, 1'000'000});
       // the range starts at 1, so the cast to an unsigned type cannot wrap
       if (n) s.max_backend_calls = static_cast<std::size_t>(*n);
       return n ? "" : "is not a number from 1 to 1000000";
     },
     "256", "backend calls in flight at once; the others wait their turn"},
    {"head_timeout",
     [](const std::string& v, OperationsSettings& s) -> std::string {
       s.head_timeout = Duration(v, kSeconds1);
       return s.head_timeout ? "" : "is not a number of seconds from 1 to 1000000000";
     },
     "10", "seconds a client has to send a whole request head"},
};

}  // namespace

constinit const SectionSchema<OperationsSettings> kOperationsSchema{"operations", kKeys};

OperationsReading ReadOperations(const ini::File& file) {
  OperationsReading out;
  // without the section error stays empty, so the defaults count as a good reading
  if (const ini::Section* section = file.FindSection(kOperationsSchema.name))
    out.error = ReadKeys(*section, kOperationsSchema, out.settings);
  return out;
}

}  // namespace tarn::service
