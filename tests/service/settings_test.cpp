/*
 * Checks how the service reads its configuration, at two depths. The fixture-based tests write a
 * real conf.ini into a fresh working directory, run init() there and compare the exact text it
 * prints and the settings it hands back. The tables for [operations] and for sections read
 * together skip the disk: they parse bytes with ini::LoadBytes and hand the parsed file to the
 * reading function. The fixture changes the working directory and the output descriptor, which the
 * whole process shares, so its teardown must put both back.
 */
#include "service/settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/output/stdout_line.hpp"

namespace tarn::service {
namespace {

namespace fs = std::filesystem;

// Runs init() in a fresh temporary working directory and collects what it
// prints and what it read.
class SettingsLoad : public ::testing::Test {
 protected:
  // The old directory is recorded before the change, as TearDown() needs it to leave the temporary
  // one. init() takes no path, so it finds conf.ini through the working directory.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "settings_test_XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and tmpl holds the
    // real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }

  // The process must leave dir_ before it is removed; otherwise the next SetUp() would ask for a
  // current directory that no longer exists, which throws.
  void TearDown() override {
    SetOutputFdForTest(-1);
    fs::current_path(saved_cwd_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    // fs::permissions throws on a missing path, and some tests create no conf.ini. Where one
    // exists, a test may have cleared its bits, or it may be a directory.
    if (fs::exists(dir_ / "conf.ini")) fs::permissions(dir_ / "conf.ini", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Relies on the working directory set in SetUp(). A failed ASSERT returns from this helper only;
  // the calling test runs on, marked as failed.
  void WriteConf(std::string_view text) {
    const int fd = ::open("conf.ini", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Everything init() writes to standard output.
  std::string RunInit() {
    // init() ends before anything is read from the pipe, so its output must fit in the pipe's
    // buffer: more would block the write for good, as the only reader is this same thread.
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe failed>";
    SetOutputFdForTest(fds[1]);
    loaded_ = init();
    // The descriptor is taken out of use before it is closed, and closed before the loop below,
    // because read() reports the end of input only once no write end is open.
    SetOutputFdForTest(-1);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
  }

  fs::path saved_cwd_;
  fs::path dir_;
  SettingsReading loaded_;  // what the last RunInit() read
};

// printed is the whole output, newlines included, and empty when init() has nothing to say. A
// setting that was not read is expected as 0 or an empty string.
struct LoadCase {
  std::string_view label;
  std::optional<std::string_view> conf;  // nullopt: no conf.ini at all
  std::string_view printed;
  std::int64_t port;
  std::string_view server;
  std::string_view key;
};

constexpr std::string_view kPortMessage = "Port > 0 And Port < 65535\n";

// SettingsLoad is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SettingsTable : public SettingsLoad, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsTable, Loads) {
  const LoadCase& c = GetParam();
  // No optional means no file, while an empty string creates an empty one: Missing expects the
  // open error, Empty the port message.
  if (c.conf) WriteConf(*c.conf);
  EXPECT_EQ(RunInit(), c.printed);
  EXPECT_EQ(loaded_.settings.Port, c.port);
  EXPECT_EQ(loaded_.settings.Server, c.server);
  EXPECT_EQ(loaded_.settings.KEY, c.key);
}

// "0x1F90" is 4096 + 3840 + 144 = 8080, while 08080 is refused: its leading 0 announces octal,
// which has no digit 8. Repeated sections merge, so SplitSectionLaterWins takes port 8080 from the
// second [websocket] and keeps key a from the first. Keys above the first section serve
// substitution, turning %(host)s into b, but do not stand in for a missing port. A # cuts the
// value even inside single quotes, leaving 'ab, but not inside backquotes.
INSTANTIATE_TEST_SUITE_P(
    Conf, SettingsTable,
    ::testing::Values(
        LoadCase{"Complete", "[websocket]\nport = 8080\nserver = http://backend:9000\nkey = s3cret\n", "", 8080,
                 "http://backend:9000", "s3cret"},
        LoadCase{"Missing", std::nullopt, "open conf.ini: no such file or directory\n", 0, "", ""},
        LoadCase{"Empty", "", kPortMessage, 0, "", ""},
        LoadCase{"NoWebsocketSection", "[other]\nport = 8080\n", kPortMessage, 0, "", ""},
        LoadCase{"HighestPort", "[websocket]\nport = 65535\n", "", 65535, "", ""},
        LoadCase{"LowestPort", "[websocket]\nport = 1\n", "", 1, "", ""},
        // A refused port keeps server and key from being read at all.
        LoadCase{"PortZero", "[websocket]\nport = 0\nserver = s\nkey = k\n", kPortMessage, 0, "", ""},
        LoadCase{"PortTooHigh", "[websocket]\nport = 65536\nserver = s\nkey = k\n", kPortMessage, 0, "", ""},
        LoadCase{"PortNegative", "[websocket]\nport = -1\n", kPortMessage, 0, "", ""},
        LoadCase{"PortSaturated", "[websocket]\nport = 99999999999999999999\n", kPortMessage, 0, "", ""},
        LoadCase{"PortInnerSpace", "[websocket]\nport = 80 80\n", kPortMessage, 0, "", ""},
        LoadCase{"PortQuotedWithComment", "[websocket]\nport = \"0x1F90\" ; hex\n", "", 8080, "", ""},
        LoadCase{"PortOctalInvalid", "[websocket]\nport = 08080\n", kPortMessage, 0, "", ""},
        LoadCase{"KeyNameCaseSensitive", "[websocket]\nPort = 8080\n", kPortMessage, 0, "", ""},
        LoadCase{"SectionNameNotTrimmed", "[ websocket ]\nport = 8080\n", kPortMessage, 0, "", ""},
        LoadCase{"DefaultNotUsedForPort", "port = 8080\n[websocket]\n", kPortMessage, 0, "", ""},
        LoadCase{"SplitSectionLaterWins", "[websocket]\nport = 1\nkey = a\n[x]\n[websocket]\nport = 8080\n", "", 8080,
                 "", "a"},
        LoadCase{"BomAndCrLf", "\xEF\xBB\xBF[websocket]\r\nport = 8080\r\nserver = http://b\r\n", "", 8080, "http://b",
                 ""},
        LoadCase{"KeyCutAtHash", "[websocket]\nport = 8080\nkey = 'ab#cd'\n", "", 8080, "", "'ab"},
        LoadCase{"KeyInBackquotes", "[websocket]\nport = 8080\nkey = `ab#cd`\n", "", 8080, "", "ab#cd"},
        LoadCase{"ServerSubstituted", "host = b\n[websocket]\nport = %(p)s\np = 8080\nserver = http://%(host)s\n", "",
                 8080, "http://b", ""},
        // One bad line anywhere: the whole file is unused and the line is
        // echoed with its own break, so an empty line follows.
        LoadCase{"SyntaxErrorElsewhere", "[websocket]\nport = 8080\nserver = s\nkey = k\n[x]\n  junk\n",
                 "key-value delimiter not found: junk\n\n", 0, "", ""},
        LoadCase{"UnclosedSection", "[websocket\nport = 8080\n", "unclosed section: [websocket\n\n", 0, "", ""},
        LoadCase{"OpenQuotedValue", "[websocket]\nport = 8080\nkey = `abc\n",
                 "missing closing key quote from \"`abc\\n\" to \"\"\n", 0, "", ""}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.label); });

// Opening a directory for reading succeeds on POSIX systems and only the read fails, so the
// expected message names the read of the byte order mark, not the open.
TEST_F(SettingsLoad, DirectoryFailsAtFirstRead) {
  ASSERT_TRUE(fs::create_directory("conf.ini"));
  EXPECT_EQ(RunInit(), "BOM: read conf.ini: is a directory\n");
  EXPECT_EQ(loaded_.settings.Port, 0);
}

// Unlike the Missing case, the file exists but cannot be opened. Cleared mode bits do not stop
// root, hence the skip; TearDown() adds the bits back.
TEST_F(SettingsLoad, UnreadableFileReportsPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  WriteConf("[websocket]\nport = 8080\n");
  fs::permissions("conf.ini", fs::perms::none);
  EXPECT_EQ(RunInit(), "open conf.ini: permission denied\n");
  EXPECT_EQ(loaded_.settings.Port, 0);
}

// The [operations] section, read from the bytes of a conf.ini.
std::string Summary(const OperationsSettings& s) {
  // Lists only what is set, in the fixed order below whatever the order in the file; nothing set
  // gives an empty string. Optionals are tested for presence, not value, so a drain of 0 prints as
  // drain=0.
  std::string out;
  auto add = [&out](std::string_view name, const std::string& value) {
    if (!out.empty()) out += ' ';
    out.append(name).append("=").append(value);
  };
  if (s.metrics)
    add("metrics",
        (s.metrics->host ? s.metrics->host->to_string() : std::string("*")) + "/" + std::to_string(s.metrics->port));
  if (s.drain) add("drain", std::to_string(s.drain->count()));
  // Printed only when on, so audit = No and a missing key look the same here.
  if (s.audit) add("audit", "on");
  if (s.address) add("address", s.address->to_string());
  if (s.max_backend_calls) add("max_backend_calls", std::to_string(*s.max_backend_calls));
  if (s.head_timeout) add("head_timeout", std::to_string(s.head_timeout->count()));
  return out;
}

struct OperationsCase {
  std::string_view label;
  std::string_view conf;
  std::string_view settings;  // the summary of what was read
  std::string_view error;     // the line for standard error; empty when it read
};

class OperationsTable : public ::testing::TestWithParam<OperationsCase> {};

// The text must parse first, so each expected error concerns a key or value, not syntax. After an
// error the settings are not compared, and the case promises nothing about them.
TEST_P(OperationsTable, Reads) {
  const OperationsCase& c = GetParam();
  auto loaded = ini::LoadBytes(c.conf);
  ASSERT_TRUE(loaded) << loaded.error;
  const OperationsReading r = ReadOperations(*loaded.file);
  EXPECT_EQ(r.error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(Summary(r.settings), c.settings);
  }
}

// The cases fix the lower limits: drain may be 0, but head_timeout and max_backend_calls start at
// 1. 0x1e reads as 16 + 14 = 30, while a unit, as in 30s, is refused. An IPv6 host needs brackets
// before its port, because ::1:9120 could itself be read as an address. An unknown key is an error
// even beside a valid one, whereas drain under [websocket] has no effect here.
INSTANTIATE_TEST_SUITE_P(
    Conf, OperationsTable,
    ::testing::Values(
        OperationsCase{"NoSection", "[websocket]\nport = 8080\ndrain = 5\n", "", ""},
        OperationsCase{"EmptySection", "[operations]\n", "", ""},
        OperationsCase{"Everything",
                       "[operations]\nmetrics = 127.0.0.1:9120\ndrain = 30\naudit = true\naddress = 127.0.0.1\n"
                       "max_backend_calls = 256\nhead_timeout = 10\n",
                       "metrics=127.0.0.1/9120 drain=30 audit=on address=127.0.0.1 max_backend_calls=256 "
                       "head_timeout=10",
                       ""},
        OperationsCase{"Ipv6AndEveryAddress", "[operations]\nmetrics = [::1]:9120\naddress = [::1]\n",
                       "metrics=::1/9120 address=::1", ""},
        OperationsCase{"MetricsOnEveryAddress", "[operations]\nmetrics = :9120\n", "metrics=*/9120", ""},
        OperationsCase{"FileNumberSyntaxAndFlags", "[operations]\ndrain = 0x1e\naudit = No\nhead_timeout = \"7\"\n",
                       "drain=30 head_timeout=7", ""},
        // a drain of 0 closes the relays at once, and still exits 0
        OperationsCase{"DrainZero", "[operations]\ndrain = 0\n", "drain=0", ""},
        OperationsCase{"Substituted", "p = 9120\n[operations]\nmetrics = 127.0.0.1:%(p)s\n", "metrics=127.0.0.1/9120",
                       ""},
        OperationsCase{"NegativeDrain", "[operations]\ndrain = -5\n", "",
                       R"(conf.ini [operations] drain: "-5" is not a number of seconds from 0 to 1000000000)"},
        OperationsCase{"DrainWithUnit", "[operations]\ndrain = 30s\n", "",
                       R"(conf.ini [operations] drain: "30s" is not a number of seconds from 0 to 1000000000)"},
        OperationsCase{"EmptyDrain", "[operations]\ndrain =\n", "",
                       R"(conf.ini [operations] drain: "" is not a number of seconds from 0 to 1000000000)"},
        OperationsCase{"HugeDrain", "[operations]\ndrain = 99999999999999999999\n", "",
                       R"(conf.ini [operations] drain: "99999999999999999999" is not a number of seconds from 0 to )"
                       R"(1000000000)"},
        OperationsCase{"MetricsWithoutPort", "[operations]\nmetrics = 127.0.0.1\n", "",
                       R"(conf.ini [operations] metrics: "127.0.0.1" is not an address and port such as )"
                       R"(127.0.0.1:9120, [::1]:9120 or :9120)"},
        OperationsCase{"MetricsPortZero", "[operations]\nmetrics = 127.0.0.1:0\n", "",
                       R"(conf.ini [operations] metrics: "127.0.0.1:0" is not an address and port such as )"
                       R"(127.0.0.1:9120, [::1]:9120 or :9120)"},
        OperationsCase{"MetricsHostName", "[operations]\nmetrics = localhost:9120\n", "",
                       R"(conf.ini [operations] metrics: "localhost:9120" is not an address and port such as )"
                       R"(127.0.0.1:9120, [::1]:9120 or :9120)"},
        OperationsCase{"MetricsBareIpv6", "[operations]\nmetrics = ::1:9120\n", "",
                       R"(conf.ini [operations] metrics: "::1:9120" is not an address and port such as )"
                       R"(127.0.0.1:9120, [::1]:9120 or :9120)"},
        OperationsCase{"BadAddress", "[operations]\naddress = 127.0.0.256\n", "",
                       R"(conf.ini [operations] address: "127.0.0.256" is not an IP address)"},
        OperationsCase{"BracketedIpv4", "[operations]\naddress = [127.0.0.1]\n", "",
                       R"(conf.ini [operations] address: "[127.0.0.1]" is not an IP address)"},
        OperationsCase{"AuditMaybe", "[operations]\naudit = maybe\n", "",
                       R"(conf.ini [operations] audit: "maybe" is neither true nor false)"},
        OperationsCase{"NoBackendCalls", "[operations]\nmax_backend_calls = 0\n", "",
                       R"(conf.ini [operations] max_backend_calls: "0" is not a number from 1 to 1000000)"},
        OperationsCase{"ZeroHeadTimeout", "[operations]\nhead_timeout = 0\n", "",
                       R"(conf.ini [operations] head_timeout: "0" is not a number of seconds from 1 to 1000000000)"},
        OperationsCase{"UnknownKey", "[operations]\ndrain = 5\ngrace = 5\n", "",
                       "conf.ini [operations] grace: unknown key"},
        // names are case-sensitive, as in [websocket]
        OperationsCase{"KeyNameCase", "[operations]\nDrain = 5\n", "", "conf.ini [operations] Drain: unknown key"}),
    [](const ::testing::TestParamInfo<OperationsCase>& info) { return std::string(info.param.label); });

// Sections read together: the viewers' TLS behind a trusted front, and TLS toward the backend.
struct SectionsCase {
  std::string_view label;
  std::string_view conf;
  std::string_view error;  // empty when it read
};

class SectionsTogether : public ::testing::TestWithParam<SectionsCase> {};

// Only the error is compared, not what settings then holds. One call reads the sections together,
// so a conflict between two of them would show here.
TEST_P(SectionsTogether, Reads) {
  const SectionsCase& c = GetParam();
  auto loaded = ini::LoadBytes(c.conf);
  ASSERT_TRUE(loaded) << loaded.error;
  Settings settings;
  EXPECT_EQ(ReadOptionalSections(*loaded.file, settings), c.error);
}

// Each combination is expected to read without error. The test creates none of the .pem files it
// names, so reading the sections must not depend on opening them.
INSTANTIATE_TEST_SUITE_P(
    Conf, SectionsTogether,
    ::testing::Values(
        SectionsCase{"TlsWithProxyProtocol",
                     "[tls]\ncertificate = /c.pem\nprivate_key = /k.pem\n"
                     "[clients]\ntrusted_proxies = 10.0.0.1\nproxy_protocol = true\n",
                     ""},
        SectionsCase{"TlsBehindForwardedFor",
                     "[tls]\ncertificate = /c.pem\nprivate_key = /k.pem\n[clients]\ntrusted_proxies = 10.0.0.1\n", ""},
        // TLS toward the backend alone leaves the listener plain
        SectionsCase{"BackendTlsWithProxyProtocol",
                     "[tls]\nbackend_ca = /ca.pem\n[clients]\ntrusted_proxies = 10.0.0.1\nproxy_protocol = true\n",
                     ""}),
    [](const ::testing::TestParamInfo<SectionsCase>& info) { return std::string(info.param.label); });

// The section is read even when the port is refused: the operator still
// learns that a key of it does not read.
TEST_F(SettingsLoad, InitHandsBackTheOperationsSection) {
  // Port 0 is refused through the printed message alone: the reading still tests true, and drain =
  // 7 arrives while Port stays 0.
  WriteConf("[websocket]\nport = 0\n[operations]\ndrain = 7\n");
  EXPECT_EQ(RunInit(), kPortMessage);
  ASSERT_TRUE(loaded_) << loaded_.error;
  EXPECT_EQ(Summary(loaded_.settings.operations), "drain=7");
  EXPECT_EQ(loaded_.settings.Port, 0);
}

}  // namespace
}  // namespace tarn::service
