#include "service/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/stdout_line.hpp"

namespace tarn::service {
namespace {

namespace fs = std::filesystem;

// Runs init() in a fresh temporary working directory with the settings at
// their initial values, and collects what it prints.
class SettingsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "settings_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    Port = 0;
    Server.clear();
    KEY.clear();
  }

  void TearDown() override {
    SetOutputFdForTest(-1);
    fs::current_path(saved_cwd_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    if (fs::exists(dir_ / "conf.ini")) fs::permissions(dir_ / "conf.ini", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  void WriteConf(std::string_view text) {
    const int fd = ::open("conf.ini", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Everything init() writes to standard output.
  std::string RunInit() {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe failed>";
    SetOutputFdForTest(fds[1]);
    init();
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
};

struct LoadCase {
  std::string_view label;
  std::optional<std::string_view> conf;  // nullopt: no conf.ini at all
  std::string_view printed;
  std::int64_t port;
  std::string_view server;
  std::string_view key;
};

constexpr std::string_view kPortMessage = "Port > 0 And Port < 65535\n";

class SettingsTable : public SettingsLoad, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsTable, Loads) {
  const LoadCase& c = GetParam();
  if (c.conf) WriteConf(*c.conf);
  EXPECT_EQ(RunInit(), c.printed);
  EXPECT_EQ(Port, c.port);
  EXPECT_EQ(Server, c.server);
  EXPECT_EQ(KEY, c.key);
}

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

TEST_F(SettingsLoad, DirectoryFailsAtFirstRead) {
  ASSERT_TRUE(fs::create_directory("conf.ini"));
  EXPECT_EQ(RunInit(), "BOM: read conf.ini: is a directory\n");
  EXPECT_EQ(Port, 0);
}

TEST_F(SettingsLoad, UnreadableFileReportsPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  WriteConf("[websocket]\nport = 8080\n");
  fs::permissions("conf.ini", fs::perms::none);
  EXPECT_EQ(RunInit(), "open conf.ini: permission denied\n");
  EXPECT_EQ(Port, 0);
}

}  // namespace
}  // namespace tarn::service
