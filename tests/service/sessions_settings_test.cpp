#include "service/settings/sessions_settings.hpp"

#include "ini/ini_file.hpp"

#include <gtest/gtest.h>

namespace tarn::service {
namespace {

using namespace std::chrono_literals;

TEST(SessionsSettings, ReadsGoodValuesAndNamesTheKeyOfABadOne) {
  const struct {
    const char* conf;
    const char* error;  // empty: reads
  } cases[] = {
      {"[websocket]\nport = 8080\n", ""},
      {"[sessions]\n", ""},
      {"[sessions]\ntargets = 10.0.0.0/8:5900-5999, [fd00::]/8:5900, vnc.internal:5901\n"
       "origins = https://console.example.com, https://*.example.com\nmax_duration = 8h\nidle_timeout = 15m\n"
       "limits_from_backend = true\nadmin_token = s3cret\nview_only = true\nshared = force\nclipboard = to_server\n"
       "clipboard_max_bytes = 1048576\ncredentials_from_backend = true\n",
       ""},
      {"[sessions]\ntargets = 10.0.0.0/8\n",
       "conf.ini [sessions] targets: \"10.0.0.0/8\" has \"10.0.0.0/8\": no ports (such as :5900, :5900-5999 or :*)"},
      {"[sessions]\ntargets = 10.0.0.0/8:5900, 127.1:5900\n",
       "conf.ini [sessions] targets: \"10.0.0.0/8:5900, 127.1:5900\" has \"127.1:5900\": neither an IP address nor a "
       "host name"},
      {"[sessions]\norigins = console.example.com\n",
       "conf.ini [sessions] origins: \"console.example.com\" has \"console.example.com\": not an origin such as "
       "https://console.example.com or https://*.example.com:8443"},
      {"[sessions]\nmax_duration = 0\n",
       "conf.ini [sessions] max_duration: \"0\" is not a duration such as 90, 90s, 15m or 8h, from 1 s to 1000000000 "
       "s"},
      {"[sessions]\nidle_timeout = 15 m\n",
       "conf.ini [sessions] idle_timeout: \"15 m\" is not a duration such as 90, 90s, 15m or 8h, from 1 s to "
       "1000000000 s"},
      {"[sessions]\nidle_timeout = -5\n",
       "conf.ini [sessions] idle_timeout: \"-5\" is not a duration such as 90, 90s, 15m or 8h, from 1 s to 1000000000 "
       "s"},
      {"[sessions]\nmax_duration = 1d\n",
       "conf.ini [sessions] max_duration: \"1d\" is not a duration such as 90, 90s, 15m or 8h, from 1 s to 1000000000 "
       "s"},
      {"[sessions]\nlimits_from_backend = maybe\n",
       "conf.ini [sessions] limits_from_backend: \"maybe\" is neither true nor false"},
      {"[sessions]\nadmin_token =\n", "conf.ini [sessions] admin_token: \"\" is empty"},
      {"[sessions]\nview_only = read\n", "conf.ini [sessions] view_only: \"read\" is neither true nor false"},
      {"[sessions]\ncredentials_from_backend = 1x\n",
       "conf.ini [sessions] credentials_from_backend: \"1x\" is neither true nor false"},
      {"[sessions]\nshared = true\n", "conf.ini [sessions] shared: \"true\" is neither force nor as_viewer"},
      {"[sessions]\nclipboard = off\n",
       "conf.ini [sessions] clipboard: \"off\" is not one of both, to_server, to_viewer or none"},
      {"[sessions]\nclipboard_max_bytes = 64k\n",
       "conf.ini [sessions] clipboard_max_bytes: \"64k\" is not a number of bytes from 0 to 2147483648"},
      {"[sessions]\nidle = 5\n", "conf.ini [sessions] idle: unknown key"},
  };
  for (const auto& c : cases) {
    auto loaded = ini::LoadBytes(c.conf);
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(ReadSessions(*loaded.file).error, c.error) << c.conf;
  }
}

TEST(SessionsSettings, DurationsTakeSecondsMinutesAndHours) {
  const struct {
    const char* text;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"90", 90s},
      {"90s", 90s},
      {"15m", 15min},
      {"8h", 8h},
      {"1", 1s},
      {"0", {}},
      {"0h", {}},
      {"", {}},
      {"s", {}},
      {"1.5h", {}},
      {"+5", {}},
      {"0x10", {}},
      {"5ms", {}},
      {"1000000000", 1'000'000'000s},
      {"1000000001", {}},
      {"277778h", {}},
      {"99999999999h", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionDuration(c.text), c.want) << c.text;
}

TEST(SessionsSettings, KeepsTheValuesItRead) {
  auto loaded = ini::LoadBytes(
      "[sessions]\ntargets = 10.0.0.0/8:5900\norigins = https://a.example\nmax_duration = 8h\nidle_timeout = 90\n"
      "limits_from_backend = yes\nadmin_token = \"tok en\"\nview_only = on\nshared = force\nclipboard = none\n"
      "clipboard_max_bytes = 4096\n");
  ASSERT_TRUE(loaded) << loaded.error;
  const SessionsReading r = ReadSessions(*loaded.file);
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(r.settings.targets);
  EXPECT_TRUE(r.settings.targets->Allows("10.1.1.1", boost::asio::ip::make_address("10.1.1.1"), 5900));
  ASSERT_TRUE(r.settings.origins);
  EXPECT_TRUE(r.settings.origins->Allows("https://a.example"));
  EXPECT_EQ(r.settings.max_duration, 8h);
  EXPECT_EQ(r.settings.idle_timeout, 90s);
  EXPECT_TRUE(r.settings.limits_from_backend);
  EXPECT_EQ(r.settings.admin_token, "tok en");
  EXPECT_TRUE(r.settings.rules.view_only);
  EXPECT_TRUE(r.settings.rules.force_shared);
  EXPECT_EQ(r.settings.rules.clipboard, relay::ClipboardFlow::kNone);
  EXPECT_EQ(r.settings.rules.clipboard_max_bytes, 4096u);
}

// Without the rules' keys, or with each at its default, no rule filters the viewer's or the server's stream.
TEST(SessionsSettings, RulesAtTheirDefaultsFilterNothing) {
  for (const char* conf : {"[sessions]\nidle_timeout = 15m\n",
                           "[sessions]\nview_only = false\nshared = as_viewer\nclipboard = both\n"
                           "clipboard_max_bytes = 0\n"}) {
    auto loaded = ini::LoadBytes(conf);
    ASSERT_TRUE(loaded) << loaded.error;
    const SessionsReading r = ReadSessions(*loaded.file);
    ASSERT_TRUE(r) << r.error;
    EXPECT_FALSE(r.settings.rules.FiltersViewer()) << conf;
    EXPECT_FALSE(r.settings.rules.FiltersServer()) << conf;
  }
}

}  // namespace
}  // namespace tarn::service
