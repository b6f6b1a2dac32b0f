// What the service prints of outside text: control bytes escaped, so a
// viewer's name or a backend's message cannot forge a line, and a backend
// URL's password never shown.
#include "service/backend_resolver.hpp"
#include "service/settings.hpp"
#include "service/stdout_line.hpp"
#include "service/url_password.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace tarn::service {
namespace {

using namespace std::chrono_literals;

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

// A name that carries a line feed and a backend message with a carriage
// return each stay on the one line of their admission.
TEST(AdmissionLine, OutsideTextCannotStartALineOfItsOwn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  SetOutputFdForTest(fds[1]);
  test::FakeBackend backend([](const test::RecordedRequest&) {
    return test::HttpReply(200, R"({"status":"fail","msg":"nope\r[carol] Success Message 10.0.0.8:5900"})");
  });
  Server = backend.Url();
  KEY = "k";
  boost::asio::io_context ctx;
  net::HttpRequest req;
  req.head.target("/websockify?name=x%0A[bob]%20Success%20Message%2010.0.0.9:5900&time=1&token=t");
  std::optional<relay::BackendAnswer> answer;
  boost::asio::co_spawn(ctx, getBackend(req), [&](std::exception_ptr e, relay::BackendAnswer a) {
    if (!e) answer = std::move(a);
  });
  ctx.run_for(10s);
  SetOutputFdForTest(-1);  // every line queued so far is written by now
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  Server.clear();
  KEY.clear();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->addr, "");
  EXPECT_EQ(out,
            "[x\\x0a[bob] Success Message 10.0.0.9:5900] Error Message nope\\x0d[carol] Success Message "
            "10.0.0.8:5900\n");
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
      // not read as meant, so everything up to the last "@" goes
      {"http://user:pa/ss@h:1/p", "http://***@h:1/p"},
      {"http://user:pa?ss@h", "http://***@h"},
      {"http://user:pa#ss@h/p", "http://***@h/p"},
      {"http://user:p@ss@h/p", "http://***@h/p"},
      {"http://user:p%zz@h", "http://***@h"},
      // digits before the "/" read as a port, the rest as the path
      {"http://user:12/34@h/p", "http://***@h/p"},
      {"http://user:12#34@h", "http://***@h"},
      {"not a url :pw@h", "***@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrlPassword(in), want) << in;
}

}  // namespace
}  // namespace tarn::service
