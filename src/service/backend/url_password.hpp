// A backend URL as the service shows it, in the banner and in error lines:
// a password in its user information is written as "***".
#pragma once

#include <string>
#include <string_view>

namespace tarn::service {

// Redacts through the parsed URL; in a URL that does not parse (a password
// holding "/", "?", "#" or "@") the user name stays and what lies between its
// ":" and the last "@" is masked.
std::string RedactUrlPassword(std::string_view url);

}  // namespace tarn::service
