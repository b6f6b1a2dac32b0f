// The resolver's reader of the backend's JSON reply. getBackend
// (backend_resolver.cpp) is its caller; it is declared here so that tests and
// fuzz targets reach it directly.
#pragma once

#include "relay/secret.hpp"
#include "relay/session_rules.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarn::service::detail {

// What a reply body amounts to: the VNC address (empty: refused), the
// stdout line that follows "[name] ", and which of the three it was.
struct ReplyReading {
  enum class Kind { kSuccess, kRefused, kUnreadable };
  std::string addr;
  std::string line;
  Kind kind = Kind::kRefused;
};

// A success's own "max_duration" and "idle_timeout" (JSON numbers of seconds),
// "max_sessions_per_name", and the viewer's rules: "view_only", "shared",
// "clipboard" and "clipboard_max_bytes" (0: no cap, in place of the section's).
struct ReplyLimits {
  std::optional<std::chrono::nanoseconds> max_duration;
  std::optional<std::chrono::nanoseconds> idle_timeout;
  std::optional<std::uint32_t> max_sessions_per_name;
  relay::SessionRulesFromBackend rules;
};

// A success's "vnc_password": the gateway answers the VNC server's challenge
// with it. Never shown: a value that does not read is ignored and the line
// says so without it.
struct ReplyCredentials {
  relay::Secret vnc_password;
};

// `limits`: [sessions] limits_from_backend; null, the limits are not looked
// at. A value that does not read is ignored and named in the line.
// `credentials`: [sessions] credentials_from_backend; null, not looked at.
ReplyReading ReadReply(const std::string& body, ReplyLimits* limits = nullptr, ReplyCredentials* credentials = nullptr);

}  // namespace tarn::service::detail
