// The operator's optional [sessions] section: where viewers may go (targets),
// which pages may open them (origins), how long a session may last and stay
// idle, what a viewer may do in it (view only, shared, clipboard), whether
// the backend may set those per session, and the token of the operators'
// sessions API.
#pragma once

#include "ini/ini_file.hpp"
#include "relay/session_rules.hpp"
#include "service/policy/origin_rules.hpp"
#include "service/policy/target_rules.hpp"
#include "service/settings/setting_values.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

// Every key is optional; an absent section leaves the service exactly as it
// is without one.
struct SessionsSettings {
  std::optional<TargetRules> targets;
  std::optional<OriginRules> origins;
  std::optional<std::chrono::seconds> max_duration;    // from the request's arrival
  std::optional<std::chrono::seconds> idle_timeout;    // since the viewer's last input
  std::optional<std::uint32_t> max_sessions_per_name;  // per viewer name, fleet-wide under [fleet]
  bool replace_when_name_full = false;                 // when_name_full = replace: the oldest session ends
  bool limits_from_backend = false;                    // a success reply may set the limits and rules per session
  bool credentials_from_backend = false;               // a success reply may give the VNC server's password
  relay::SessionRules rules;                           // view_only, shared, clipboard, clipboard_max_bytes
  std::optional<std::string> admin_token;              // enables the sessions API; never printed
};

struct SessionsReading {
  SessionsSettings settings;
  std::string error;  // empty: every key read

  explicit operator bool() const { return error.empty(); }
};

// The keys of [sessions].
extern const SectionSchema<SessionsSettings> kSessionsSchema;

// Reads [sessions] of a parsed conf.ini; a file without it reads as the defaults.
SessionsReading ReadSessions(const ini::File& file);

// "8h", "15m", "90s" or "90" (seconds), 1 s to 1000000000 s; nullopt otherwise.
std::optional<std::chrono::seconds> SessionDuration(std::string_view text);

}  // namespace tarn::service
