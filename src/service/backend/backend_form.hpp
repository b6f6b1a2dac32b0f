// What a backend call sends and how its outcome reads as text: the URL and
// its user information, the Host header, the form, the status texts and the
// error text of a call that failed before its reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

// Appended to the server's URL as is.
inline constexpr std::string_view kBackendPath = "/api/nservice/WebSocketService";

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

// Only http and https URLs go to the client; anything else (a server without
// a scheme among them) fails here, before a byte is sent.  The cause, or
// nullopt with `host` set to the Host header's value.
std::optional<std::string> CheckUrl(std::string_view url, std::string& host);

// The Host header of a call to `url`: the URL's host, with its port if the
// URL names one; nullopt when the URL does not parse.
std::optional<std::string> HostHeader(std::string_view url);

// The four fields, form-encoded: unreserved bytes stay, space is "+", the
// rest %XX.
std::string FormBody(std::string_view name, std::string_view time, std::string_view token, std::string_view key);

// The error of a reply read to its end: nullopt for 2xx, else the status's
// text.
std::optional<std::string> StatusError(long status);

// The error of a call that failed before its reply's head was in.
std::string PostError(std::string_view shown_url, std::string_view cause);

}  // namespace tarn::service
