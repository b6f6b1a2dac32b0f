// What the service prints of outside text: control bytes escaped, so a
// viewer's name or a backend's message cannot forge a line, and a backend
// URL's password never shown.
#include "service/backend/url_password.hpp"
#include "service/output/relay_error_lines.hpp"
#include "service/output/stdout_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarn::service {
namespace {

TEST(EscapeControlBytes, OnlyControlBytesChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"alice 10.0.0.1:5900 ~!", "alice 10.0.0.1:5900 ~!"},
      {"x\n[bob] Success", "x\\x0a[bob] Success"},
      {std::string("\x00\t\r\x1b\x1f\x7f", 6), "\\x00\\x09\\x0d\\x1b\\x1f\\x7f"},
      {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF"},  // bytes above 0x7F are not control bytes here
      {"\\x0a", "\\x0a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControlBytes(in), want) << in;
}

TEST(PumpFailedLine, NamesTheEndWhosePumpFailed) {
  EXPECT_EQ(PumpFailedLine(relay::EndedBy::kViewer, "127.0.0.1:5000", "bad_alloc"),
            "relay: viewer 127.0.0.1:5000 ended by an error: bad_alloc");
  EXPECT_EQ(PumpFailedLine(relay::EndedBy::kVncServer, "[::1]:5900", "logger failed"),
            "relay: VNC server [::1]:5900 ended by an error: logger failed");
}

TEST(RedactUrlPassword, NoPasswordIsEverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://user@h:1/p", "http://user@h:1/p"},
      {"http://h/path@x", "http://h/path@x"},
      {"http://user:pw@h:1/p?q#f", "http://user:***@h:1/p?q#f"},
      {"https://user:p%41ss@h", "https://user:***@h"},
      {"http://user:@h", "http://user:***@h"},
      // a password holding "/", "?", "#", "@" or a stray "%": the URL does
      // not read as meant, so the user name stays and the rest up to the
      // last "@" goes
      {"http://user:pa/ss@h:1/p", "http://user:***@h:1/p"},
      {"http://user:pa?ss@h", "http://user:***@h"},
      {"http://user:pa#ss@h/p", "http://user:***@h/p"},
      {"http://user:p@ss@h/p", "http://user:***@h/p"},
      {"http://user:p@ss@host", "http://user:***@host"},
      {"http://user:p:w@@h", "http://user:***@h"},
      {"http://user:p%zz@h", "http://user:***@h"},
      // digits before the "/" read as a port, the rest as the path
      {"http://user:12/34@h/p", "http://user:***@h/p"},
      {"http://user:12#34@h", "http://user:***@h"},
      {"not a url :pw@h", "not a url :***@h"},
      {"http://:pw@h", "http://:***@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrlPassword(in), want) << in;
}

}  // namespace
}  // namespace tarn::service
