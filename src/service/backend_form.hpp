// What a backend call sends, read from the settings: the URL curl is given and
// the user name and password that go out as Basic authorization.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

// A backend URL with its user information taken out.
struct BackendTarget {
  // The URL without "user:password@".
  std::string url;
  // Percent-decoded; set when the URL carries user information.
  std::optional<std::string> user;
  std::string password;
};

// Splits `url` into `out`; the user information ends at the last "@" of the
// authority (a password may hold "@"), the user name at its first ":".  The
// cause when the user information does not read, nullopt otherwise.
std::optional<std::string> SplitUserinfo(std::string_view url, BackendTarget& out);

}  // namespace tarn::service
