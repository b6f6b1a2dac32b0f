// Every key of every optional section: the values it takes (and what they
// read as) and the values it refuses, with the one line that names it.
#include "service/settings/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarn::service {
namespace {

std::string Ranges(const net::AddressRanges& r) {
  std::string out;
  for (const auto& x : r.ranges()) out += fmt::format("{}{}/{}", out.empty() ? "" : " ", x.base.to_string(), x.prefix);
  return out;
}

template <typename T>
std::string Seconds(const std::optional<T>& d) {
  return d ? std::to_string(d->count()) : "none";
}

// What one key read as, in a line to compare.
std::string KeyValue(const Settings& s, std::string_view section, std::string_view key) {
  const auto& o = s.operations;
  if (section == "operations") {
    if (key == "metrics")
      return o.metrics ? fmt::format("{}/{}", o.metrics->host ? o.metrics->host->to_string() : "*", o.metrics->port)
                       : "none";
    if (key == "drain") return Seconds(o.drain);
    if (key == "audit") return fmt::format("{}", o.audit);
    if (key == "address") return o.address ? o.address->to_string() : "none";
    if (key == "max_backend_calls") return o.max_backend_calls ? std::to_string(*o.max_backend_calls) : "none";
    if (key == "head_timeout") return Seconds(o.head_timeout);
  }
  const auto& ss = s.sessions;
  if (section == "sessions") {
    if (key == "targets") return ss.targets ? "rules" : "none";
    if (key == "origins") return ss.origins ? "rules" : "none";
    if (key == "max_duration") return Seconds(ss.max_duration);
    if (key == "idle_timeout") return Seconds(ss.idle_timeout);
    if (key == "limits_from_backend") return fmt::format("{}", ss.limits_from_backend);
    if (key == "max_sessions_per_name")
      return ss.max_sessions_per_name ? std::to_string(*ss.max_sessions_per_name) : "none";
    if (key == "when_name_full") return ss.replace_when_name_full ? "replace" : "refuse";
    if (key == "admin_token") return ss.admin_token ? "[" + *ss.admin_token + "]" : "none";
    if (key == "view_only") return fmt::format("{}", ss.rules.view_only);
    if (key == "shared") return ss.rules.force_shared ? "force" : "as_viewer";
    if (key == "clipboard") {
      constexpr std::string_view kFlows[] = {"both", "to_server", "to_viewer", "none"};
      return std::string(kFlows[static_cast<std::size_t>(ss.rules.clipboard)]);
    }
    if (key == "clipboard_max_bytes")
      return ss.rules.clipboard_max_bytes ? std::to_string(*ss.rules.clipboard_max_bytes) : "none";
  }
  if (section == "tls" && s.tls) {
    if (key == "certificate") return s.tls->certificate;
    if (key == "private_key") return s.tls->private_key;
    if (key == "backend_ca") return s.tls->backend_ca;
    if (key == "backend_certificate") return s.tls->backend_certificate;
    if (key == "backend_private_key") return s.tls->backend_private_key;
  }
  if (section == "clients" && s.clients) {
    const auto& c = *s.clients;
    const auto& l = c.limits;
    if (key == "trusted_proxies") return Ranges(c.trusted_proxies);
    if (key == "proxy_protocol") return fmt::format("{}", c.proxy_protocol);
    if (key == "max_relays_per_client") return std::to_string(l.max_relays);
    if (key == "admissions_per_client") return fmt::format("{}/s {}", l.admissions_per_second, l.admission_burst);
    if (key == "ban") return fmt::format("{}/{}s {}s", l.ban_failures, l.ban_window.count(), l.ban_length.count());
    if (key == "exempt") return Ranges(l.exempt);
    if (key == "max_tracked_clients") return std::to_string(l.max_tracked);
  }
  if (section == "fleet" && s.fleet) {
    const auto& f = *s.fleet;
    if (key == "store")
      return fmt::format("{} {}:{}@{}:{} {}", f.store.tls ? "tls" : "plain", f.store.user, f.store.password,
                         f.store.host, f.store.port, f.store.db ? std::to_string(*f.store.db) : "-");
    if (key == "store_ca") return f.store_ca;
    if (key == "store_certificate") return f.store_certificate;
    if (key == "store_private_key") return f.store_private_key;
    if (key == "instance") return f.instance;
    if (key == "lease") return std::to_string(f.lease.count());
    if (key == "store_timeout") return std::to_string(f.store_timeout.count());
    if (key == "when_store_down") return f.when_store_down == WhenStoreDown::kOpen ? "open" : "closed";
  }
  return "?";
}

struct KeyCase {
  std::string_view section;
  std::string_view key;
  std::string_view value;       // as written after "key = "
  std::string_view read;        // what it read as; empty when refused
  std::string_view why;         // the refusal after `conf.ini [section] key: "value" `; empty when it reads
  std::string_view extra = "";  // other lines of the section that the key needs
};

// The refusal line names the value as the section received it, quotes and all taken off by the file.
std::string Line(const KeyCase& c, std::string_view received) {
  return fmt::format("conf.ini [{}] {}: {:?} {}", c.section, c.key, received, c.why);
}

constexpr std::string_view kNotSeconds0 = "is not a number of seconds from 0 to 1000000000";
constexpr std::string_view kNotSeconds1 = "is not a number of seconds from 1 to 1000000000";
constexpr std::string_view kNotHostPort = "is not an address and port such as 127.0.0.1:9120, [::1]:9120 or :9120";
constexpr std::string_view kNotFlag = "is neither true nor false";
constexpr std::string_view kNotDuration = "is not a duration such as 90, 90s, 15m or 8h, from 1 s to 1000000000 s";
constexpr std::string_view kNotRate = "is not a rate and a burst such as 5/s, 20 or 30/m, 10";
constexpr std::string_view kNotBan = "is not refusals in a window and a length such as 5/60s, 300s";
constexpr std::string_view kTrusted = "trusted_proxies = 10.0.0.1\n";
constexpr std::string_view kNotClipboard = "is not one of both, to_server, to_viewer or none";
constexpr std::string_view kNotBytes = "is not a number of bytes from 0 to 2147483648";

// The received value of a case: what the file makes of `value`.
std::string Received(std::string_view value) {
  auto loaded = ini::LoadBytes(fmt::format("[x]\nv = {}\n", value));
  return loaded ? loaded.file->GetSection("x").GetKey("v").String() : "<does not load>";
}

class SettingKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SettingKeys, ReadOrNameTheKey) {
  const KeyCase& c = GetParam();
  const std::string conf = fmt::format("[{}]\n{}{} = {}\n", c.section, c.extra, c.key, c.value);
  auto loaded = ini::LoadBytes(conf);
  ASSERT_TRUE(loaded) << loaded.error;
  Settings settings;
  const std::string error = ReadOptionalSections(*loaded.file, settings);
  if (c.why.empty()) {
    EXPECT_EQ(error, "") << conf;
    EXPECT_EQ(KeyValue(settings, c.section, c.key), c.read) << conf;
  } else {
    EXPECT_EQ(error, Line(c, Received(c.value))) << conf;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SettingKeys,
    ::testing::Values(
        // metrics: an IP address (IPv6 in brackets) or nothing, and a decimal port of at most five digits
        KeyCase{"operations", "metrics", "127.0.0.1:9120", "127.0.0.1/9120", ""},
        KeyCase{"operations", "metrics", ":9120", "*/9120", ""},
        KeyCase{"operations", "metrics", "[::1]:65535", "::1/65535", ""},
        KeyCase{"operations", "metrics", "127.0.0.1:09120", "127.0.0.1/9120", ""},
        KeyCase{"operations", "metrics", "127.0.0.1:009120", "", kNotHostPort},
        KeyCase{"operations", "metrics", "127.0.0.1:+9120", "", kNotHostPort},
        KeyCase{"operations", "metrics", "127.0.0.1:0x10", "", kNotHostPort},
        KeyCase{"operations", "metrics", ":65536", "", kNotHostPort},
        KeyCase{"operations", "metrics", "[127.0.0.1]:80", "", kNotHostPort},
        KeyCase{"operations", "metrics", "127.0.0.1:", "", kNotHostPort},
        KeyCase{"operations", "metrics", "\" :9120\"", "", kNotHostPort},
        // drain and head_timeout: whole seconds in the file's number syntax, no unit
        KeyCase{"operations", "drain", "017", "15", ""}, KeyCase{"operations", "drain", "1_0", "10", ""},
        KeyCase{"operations", "drain", "+5", "5", ""}, KeyCase{"operations", "drain", "0b11", "3", ""},
        KeyCase{"operations", "drain", "1000000000", "1000000000", ""},
        KeyCase{"operations", "drain", "1000000001", "", kNotSeconds0},
        KeyCase{"operations", "drain", "30s", "", kNotSeconds0},
        KeyCase{"operations", "drain", "\" 5\"", "", kNotSeconds0},
        KeyCase{"operations", "drain", "08", "", kNotSeconds0}, KeyCase{"operations", "head_timeout", "1", "1", ""},
        KeyCase{"operations", "head_timeout", "0o12", "10", ""},
        KeyCase{"operations", "head_timeout", "-1", "", kNotSeconds1},
        KeyCase{"operations", "head_timeout", "10s", "", kNotSeconds1},
        // flags in any case; no space inside quotes
        KeyCase{"operations", "audit", "YES", "true", ""}, KeyCase{"operations", "audit", "On", "true", ""},
        KeyCase{"operations", "audit", "1", "true", ""}, KeyCase{"operations", "audit", "off", "false", ""},
        KeyCase{"operations", "audit", "\" true\"", "", kNotFlag}, KeyCase{"operations", "audit", "", "", kNotFlag},
        KeyCase{"operations", "address", "::1", "::1", ""}, KeyCase{"operations", "address", "[::1]", "::1", ""},
        KeyCase{"operations", "address", "0.0.0.0", "0.0.0.0", ""},
        KeyCase{"operations", "address", "localhost", "", "is not an IP address"},
        KeyCase{"operations", "address", "", "", "is not an IP address"},
        KeyCase{"operations", "max_backend_calls", "0x10", "16", ""},
        KeyCase{"operations", "max_backend_calls", "1000000", "1000000", ""},
        KeyCase{"operations", "max_backend_calls", "1000001", "", "is not a number from 1 to 1000000"},
        KeyCase{"operations", "max_backend_calls", "1e3", "", "is not a number from 1 to 1000000"}));

INSTANTIATE_TEST_SUITE_P(
    Sessions, SettingKeys,
    ::testing::Values(
        KeyCase{"sessions", "targets", "10.0.0.0/8:5900", "rules", ""},
        KeyCase{"sessions", "targets", "10.0.0.0/8:5900,", "", R"(has "": an empty rule)"},
        KeyCase{"sessions", "targets", "\"\t10.0.0.0/8:5900 , vnc.internal:*\t\"", "rules", ""},
        // the one trim of every list cuts a line break of a value that spans lines, as [clients] always has
        KeyCase{"sessions", "targets", "`10.0.0.0/8:5900,\n  10.1.0.0/16:5900`", "rules", ""},
        KeyCase{"sessions", "origins", "https://a.example, https://*.b.example:8443", "rules", ""},
        KeyCase{"sessions", "origins", "https://a.example,,https://b.example", "",
                R"(has "": not an origin such as https://console.example.com or https://*.example.com:8443)"},
        // durations: decimal digits (at most ten), then s, m or h or nothing for seconds
        KeyCase{"sessions", "max_duration", "010", "10", ""}, KeyCase{"sessions", "max_duration", "08", "8", ""},
        KeyCase{"sessions", "max_duration", "1000000000s", "1000000000", ""},
        KeyCase{"sessions", "max_duration", "16666666m", "999999960", ""},
        KeyCase{"sessions", "max_duration", "16666667m", "", kNotDuration},
        KeyCase{"sessions", "max_duration", "277777h", "999997200", ""},
        KeyCase{"sessions", "max_duration", "0000000001", "1", ""},
        KeyCase{"sessions", "max_duration", "00000000001", "", kNotDuration},
        KeyCase{"sessions", "max_duration", "0x10", "", kNotDuration},
        KeyCase{"sessions", "max_duration", "8H", "", kNotDuration},
        KeyCase{"sessions", "max_duration", "\"15m \"", "", kNotDuration},
        KeyCase{"sessions", "max_duration", "1_0", "", kNotDuration},
        KeyCase{"sessions", "idle_timeout", "90", "90", ""}, KeyCase{"sessions", "idle_timeout", "15m", "900", ""},
        KeyCase{"sessions", "idle_timeout", "h", "", kNotDuration},
        KeyCase{"sessions", "limits_from_backend", "On", "true", ""},
        KeyCase{"sessions", "limits_from_backend", "no", "false", ""},
        KeyCase{"sessions", "limits_from_backend", "\" on\"", "", kNotFlag},
        KeyCase{"sessions", "max_sessions_per_name", "1", "1", ""},
        KeyCase{"sessions", "max_sessions_per_name", "1000000", "1000000", ""},
        KeyCase{"sessions", "max_sessions_per_name", "0", "", "is not a number from 1 to 1000000"},
        KeyCase{"sessions", "max_sessions_per_name", "2 sessions", "", "is not a number from 1 to 1000000"},
        KeyCase{"sessions", "when_name_full", "replace", "replace", ""},
        KeyCase{"sessions", "when_name_full", "refuse", "refuse", ""},
        KeyCase{"sessions", "when_name_full", "Replace", "", "is neither refuse nor replace"},
        // a token is kept exactly, spaces and all
        KeyCase{"sessions", "admin_token", "\" s p \"", "[ s p ]", ""},
        KeyCase{"sessions", "view_only", "Yes", "true", ""}, KeyCase{"sessions", "view_only", "0", "false", ""},
        KeyCase{"sessions", "view_only", "view", "", kNotFlag}, KeyCase{"sessions", "shared", "force", "force", ""},
        KeyCase{"sessions", "shared", "as_viewer", "as_viewer", ""},
        KeyCase{"sessions", "shared", "Force", "", "is neither force nor as_viewer"},
        KeyCase{"sessions", "shared", "\"force \"", "", "is neither force nor as_viewer"},
        KeyCase{"sessions", "clipboard", "both", "both", ""},
        KeyCase{"sessions", "clipboard", "to_server", "to_server", ""},
        KeyCase{"sessions", "clipboard", "to_viewer", "to_viewer", ""},
        KeyCase{"sessions", "clipboard", "none", "none", ""},
        KeyCase{"sessions", "clipboard", "to-viewer", "", kNotClipboard},
        KeyCase{"sessions", "clipboard", "", "", kNotClipboard},
        // bytes in the file's number syntax, no unit; 0 is no cap
        KeyCase{"sessions", "clipboard_max_bytes", "0", "none", ""},
        KeyCase{"sessions", "clipboard_max_bytes", "1", "1", ""},
        KeyCase{"sessions", "clipboard_max_bytes", "0x1_0000", "65536", ""},
        KeyCase{"sessions", "clipboard_max_bytes", "2147483648", "2147483648", ""},
        KeyCase{"sessions", "clipboard_max_bytes", "2147483649", "", kNotBytes},
        KeyCase{"sessions", "clipboard_max_bytes", "-1", "", kNotBytes},
        KeyCase{"sessions", "clipboard_max_bytes", "64KiB", "", kNotBytes}));

INSTANTIATE_TEST_SUITE_P(
    Tls, SettingKeys,
    ::testing::Values(KeyCase{"tls", "backend_ca", "\"/etc/my certs/ca.pem\"", "/etc/my certs/ca.pem", ""},
                      KeyCase{"tls", "backend_ca", "relative.pem", "relative.pem", ""},
                      KeyCase{"tls", "certificate", "", "", "is not a file path"},
                      KeyCase{"tls", "private_key", "\"\"", "", "is not a file path"},
                      KeyCase{"tls", "backend_certificate", "/c.pem", "/c.pem", "", "backend_private_key = /k.pem\n"},
                      KeyCase{"tls", "backend_private_key", "", "", "is not a file path"}));

INSTANTIATE_TEST_SUITE_P(
    Clients, SettingKeys,
    ::testing::Values(KeyCase{"clients", "trusted_proxies", "", "", ""},
                      KeyCase{"clients", "trusted_proxies", "\" 10.0.0.1 ,\t::1/128 \"", "10.0.0.1/32 ::1/128", ""},
                      KeyCase{"clients", "trusted_proxies", "`10.0.0.0/8,\n  ::1`", "10.0.0.0/8 ::1/128", ""},
                      KeyCase{"clients", "trusted_proxies", "10.0.0.0/8,,::1", "",
                              "is not a list of address ranges such as 127.0.0.1/32, 10.0.0.0/8, ::1/128"},
                      // the flag of this section may carry space inside its quotes
                      KeyCase{"clients", "proxy_protocol", "\" yes \"", "true", "", kTrusted},
                      KeyCase{"clients", "proxy_protocol", "off", "false", ""},
                      KeyCase{"clients", "proxy_protocol", "2", "", kNotFlag},
                      KeyCase{"clients", "max_relays_per_client", "0x14", "20", ""},
                      KeyCase{"clients", "max_relays_per_client", "1000000", "1000000", ""},
                      KeyCase{"clients", "max_relays_per_client", "1000001", "", "is not a number from 1 to 1000000"},
                      // the parts of a rate, a burst and a ban: digits only, read in the file's number syntax
                      KeyCase{"clients", "admissions_per_client", "5 / s , 20", "5/s 20", ""},
                      KeyCase{"clients", "admissions_per_client", "010/s, 20", "8/s 20", ""},
                      KeyCase{"clients", "admissions_per_client", "08/s, 20", "", kNotRate},
                      KeyCase{"clients", "admissions_per_client", "+5/s, 20", "", kNotRate},
                      KeyCase{"clients", "admissions_per_client", "5/s, 1000001", "", kNotRate},
                      KeyCase{"clients", "admissions_per_client", "5/s, 20, 1", "", kNotRate},
                      KeyCase{"clients", "ban", "5/60 s, 300 s", "5/60s 300s", ""},
                      KeyCase{"clients", "ban", "5/8760h, 525600m", "5/31536000s 31536000s", ""},
                      KeyCase{"clients", "ban", "5/8761h, 1h", "", kNotBan},
                      KeyCase{"clients", "ban", "5/010s, 300s", "5/8s 300s", ""},
                      KeyCase{"clients", "ban", "5/60S, 300s", "", kNotBan},
                      KeyCase{"clients", "ban", "5/0s, 300s", "", kNotBan},
                      KeyCase{"clients", "ban", "5/60s, 300", "", kNotBan},
                      KeyCase{"clients", "ban", "5/1000000000000s, 300s", "", kNotBan},
                      KeyCase{"clients", "exempt", "192.0.2.0/24, 2001:db8::/32", "192.0.2.0/24 2001:db8::/32", ""},
                      KeyCase{"clients", "exempt", "192.0.2.0/24 198.51.100.0/24", "",
                              "is not a list of address ranges such as 192.0.2.0/24"},
                      KeyCase{"clients", "max_tracked_clients", "10000000", "10000000", ""},
                      KeyCase{"clients", "max_tracked_clients", "1_000", "1000", ""}));

constexpr std::string_view kStore = "store = redis://127.0.0.1:6379\n";
constexpr std::string_view kNotLease = "is not a duration such as 50ms, 2s or 1m, from 3000 ms to 3600000 ms";
constexpr std::string_view kNotStoreTimeout = "is not a duration such as 50ms, 2s or 1m, from 1 ms to 10000 ms";

// Durations of [fleet] read as milliseconds and need their unit.
INSTANTIATE_TEST_SUITE_P(
    Fleet, SettingKeys,
    ::testing::Values(
        KeyCase{"fleet", "store", "redis://10.0.0.5:6379", "plain :@10.0.0.5:6379 -", ""},
        KeyCase{"fleet", "store", "rediss://tarn:p%40ss@store.internal:6380/2", "tls tarn:p@ss@store.internal:6380 2",
                ""},
        KeyCase{"fleet", "store", "redis://[::1]:6379", "plain :@::1:6379 -", ""},
        KeyCase{"fleet", "store_ca", "/etc/store-ca.pem", "/etc/store-ca.pem", "", kStore},
        KeyCase{"fleet", "store_ca", "", "", "is not a file path", kStore},
        KeyCase{"fleet", "store_certificate", "/c.pem", "/c.pem", "",
                "store = redis://h:1\nstore_private_key = /k.pem\n"},
        KeyCase{"fleet", "instance", "web-1:8080", "web-1:8080", "", kStore},
        KeyCase{"fleet", "instance", "\"web 1\"", "", "is not a name of printable characters without spaces", kStore},
        KeyCase{"fleet", "lease", "30s", "30000", "", kStore}, KeyCase{"fleet", "lease", "1m", "60000", "", kStore},
        KeyCase{"fleet", "lease", "3000ms", "3000", "", kStore}, KeyCase{"fleet", "lease", "2s", "", kNotLease, kStore},
        KeyCase{"fleet", "lease", "30", "", kNotLease, kStore},
        KeyCase{"fleet", "store_timeout", "50ms", "50", "", kStore},
        KeyCase{"fleet", "store_timeout", "1s", "1000", "", kStore},
        KeyCase{"fleet", "store_timeout", "10001ms", "", kNotStoreTimeout, kStore},
        KeyCase{"fleet", "store_timeout", "0ms", "", kNotStoreTimeout, kStore},
        KeyCase{"fleet", "store_timeout", "50 ms", "", kNotStoreTimeout, kStore},
        KeyCase{"fleet", "when_store_down", "closed", "closed", "", kStore},
        KeyCase{"fleet", "when_store_down", "Closed", "", "is neither open nor closed", kStore}));

// A store that does not read is named without its value, which may hold a
// password; a section without a store, or half a client certificate, says what it lacks.
TEST(FleetSection, RefusalsNeverShowTheStoreAndNameWhatIsMissing) {
  const struct {
    std::string_view section;
    std::string_view line;
  } cases[] = {
      {"[fleet]\nstore = http://u:hunter2@h:6379\n", "conf.ini [fleet] store: (not shown) "},
      {"[fleet]\nstore = redis://u:hunter2@h\n", "conf.ini [fleet] store: (not shown) "},
      {"[fleet]\nstore = redis://u:hunter2@h:6379/x\n", "conf.ini [fleet] store: (not shown) "},
      {"[fleet]\nlease = 30s\n", "conf.ini [fleet] store: \"\" is needed"},
      {"[fleet]\nstore = redis://h:1\nstore_certificate = /c.pem\n",
       "conf.ini [fleet] store_private_key: \"\" is needed with store_certificate"},
  };
  for (const auto& c : cases) {
    auto loaded = ini::LoadBytes(std::string(c.section));
    ASSERT_TRUE(loaded) << loaded.error;
    Settings settings;
    const std::string error = ReadOptionalSections(*loaded.file, settings);
    EXPECT_EQ(error.rfind(c.line, 0), 0u) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tarn::service
