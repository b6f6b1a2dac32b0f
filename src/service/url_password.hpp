// A backend URL as the service shows it, in the banner and in error lines:
// a password in its user information is written as "***".
#pragma once

#include <string>
#include <string_view>

namespace tarn::service {

// Redacts through the parsed URL; a URL that does not parse (a password
// holding "/", "?" or "#") is masked from "://" to its last "@".
std::string RedactUrlPassword(std::string_view url);

}  // namespace tarn::service
