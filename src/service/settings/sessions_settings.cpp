#include "service/settings/sessions_settings.hpp"

#include "service/settings/setting_values.hpp"

namespace tarn::service {
namespace {

constexpr std::int64_t kMaxSeconds = 1'000'000'000;  // far beyond any session, far below clock overflow
constexpr std::string_view kNotDuration = "is not a duration such as 90, 90s, 15m or 8h, from 1 s to 1000000000 s";

}  // namespace

std::optional<std::chrono::seconds> SessionDuration(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxSeconds / unit) return std::nullopt;
  return std::chrono::seconds(n * unit);
}

SessionsReading ReadSessions(const ini::File& file) {
  SessionsReading out;
  const ini::Section* section = file.FindSection("sessions");
  if (section == nullptr) return out;
  SessionsSettings& s = out.settings;
  out.error = ReadSection(*section, "sessions", [&s](const std::string& name, const std::string& value) {
    std::string why;
    if (name == "targets") {
      s.targets = TargetRules::Parse(value, why);
    } else if (name == "origins") {
      s.origins = OriginRules::Parse(value, why);
    } else if (name == "max_duration") {
      s.max_duration = SessionDuration(value);
      if (!s.max_duration) why = kNotDuration;
    } else if (name == "idle_timeout") {
      s.idle_timeout = SessionDuration(value);
      if (!s.idle_timeout) why = kNotDuration;
    } else if (name == "limits_from_backend") {
      if (auto f = Flag(value)) {
        s.limits_from_backend = *f;
      } else {
        why = "is neither true nor false";
      }
    } else if (name == "admin_token") {
      // only an empty token is refused, so the line never shows a secret
      if (value.empty()) {
        why = "is empty";
      } else {
        s.admin_token = value;
      }
    } else {
      why = kUnknownKey;
    }
    return why;
  });
  return out;
}

}  // namespace tarn::service
