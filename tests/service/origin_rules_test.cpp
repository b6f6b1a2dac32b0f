#include "service/policy/origin_rules.hpp"

#include <gtest/gtest.h>

namespace tarn::service {
namespace {

TEST(OriginRules, ReadsEntriesAndRefusesWhatDoesNotRead) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {"https://console.example.com, https://*.example.com", true},
      {"http://127.0.0.1:8080", true},
      {"https://[::1]:8443", true},
      {"HTTPS://Console.Example.COM", true},
      {"", false},
      {"https://a.example.com,", false},
      {"console.example.com", false},
      {"https://console.example.com/", false},
      {"https://console.example.com/path", false},
      {"https://console.example.com:0", false},
      {"https://console.example.com:65536", false},
      {"https://console.example.com:", false},
      {"https://*", false},
      {"https://*example.com", false},
      {"https://a.*.example.com", false},
      {"https://", false},
      {"https://[::1", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(OriginRules::Parse(c.text, why).has_value(), c.reads) << c.text;
    if (!c.reads) {
      EXPECT_NE(why.find("not an origin"), std::string::npos) << why;
    }
  }
}

TEST(OriginRules, MatchesAsABrowserSerializesOrigins) {
  std::string why;
  const auto rules = OriginRules::Parse(
      "https://console.example.com, https://*.corp.example:8443, http://127.0.0.1:8080, https://[::1]", why);
  ASSERT_TRUE(rules) << why;
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://console.example.com", true},
      {"https://CONSOLE.example.com", true},
      {"https://console.example.com:443", true},
      {"http://console.example.com", false},
      {"https://console.example.com:8443", false},
      {"https://evil-console.example.com", false},
      {"https://console.example.com.evil.example", false},
      {"https://a.corp.example:8443", true},
      {"https://a.b.corp.example:8443", true},
      {"https://corp.example:8443", false},
      {"https://acorp.example:8443", false},
      {"https://a.corp.example", false},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", false},
      {"https://[::1]", true},
      {"https://[::1]:443", true},
      {"null", false},
      {"", false},
      {"https://console.example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules->Allows(c.origin), c.allowed) << c.origin;
}

}  // namespace
}  // namespace tarn::service
