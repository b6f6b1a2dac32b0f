// A backend URL as the service shows it, in the banner and in error lines:
// a password in its user information is written as "***".
#pragma once

#include <string>
#include <string_view>

namespace tarn::service {

// Works on the text itself, so a URL that does not parse is masked too.
std::string RedactUrlPassword(std::string_view url);

}  // namespace tarn::service
