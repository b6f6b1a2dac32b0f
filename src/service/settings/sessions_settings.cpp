/*
 * Reads the [sessions] section: limits on viewers and sessions, what the backend may set, and the
 * token of the sessions API. Each row of the table hands its value to a shared reader or to a
 * parser of its own kind, then stores the result or returns the reason for refusing it.
 * ReadSessions runs the table through ReadKeys, which stops at the first refusal, so settings
 * beside an error may be half filled. SessionDuration is public and applies the same rule that the
 * two duration keys use.
 */
#include "service/settings/sessions_settings.hpp"

#include "service/backend/session_rule_words.hpp"
#include "service/settings/setting_values.hpp"

namespace tarn::service {
namespace {

constexpr std::int64_t kMaxSeconds = 1'000'000'000;  // far beyond any session, far below clock overflow
// the upper bound is spelled out here, so a change of kMaxSeconds has to be made in this text too
constexpr std::string_view kNotDuration = "is not a duration such as 90, 90s, 15m or 8h, from 1 s to 1000000000 s";
// at most ten plain decimal digits, a unit or none
constexpr DurationRule kSessionDuration{1, kMaxSeconds, DurationUnit::kOptional, NumberSyntax::kDecimal, 10};

using Key = KeyRule<SessionsSettings>;

// a reader that returns a literal names std::string as its result, since its type would otherwise
// be deduced as a char pointer and not fit KeyRule::read
constexpr Key kKeys[] = {
    {"targets",
     [](const std::string& v, SessionsSettings& s) {
       std::string why;
       // the parser reports through why, which ReadKeys takes as a refusal when it is not empty
       s.targets = TargetRules::Parse(v, why);
       return why;
     },
     "any target", "where viewers may go: ADDRESS/PREFIX:PORTS or HOSTNAME:PORTS, separated by commas"},
    {"origins",
     [](const std::string& v, SessionsSettings& s) {
       std::string why;
       s.origins = OriginRules::Parse(v, why);
       return why;
     },
     "any origin", "the pages that may open a viewer (Origin), separated by commas"},
    {"max_duration",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       // "15m" is stored as 900 s and a bare "90" as 90 s; "0" is refused, so having no limit
       // means leaving the key out
       s.max_duration = SessionDuration(v);
       // the explicit std::string is needed, as a string_view does not convert to one by itself
       return s.max_duration ? "" : std::string(kNotDuration);
     },
     "none", "a relay ends this long after its request arrived (90, 90s, 15m, 8h)"},
    {"idle_timeout",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       s.idle_timeout = SessionDuration(v);
       return s.idle_timeout ? "" : std::string(kNotDuration);
     },
     "none", "a relay ends when its viewer has sent no input for this long"},
    {"max_sessions_per_name",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       const auto n = Number(v, {1, 1'000'000});
       // at most 1000000 after the check, so it fits 32 bits
       if (n) s.max_sessions_per_name = static_cast<std::uint32_t>(*n);
       return n ? "" : "is not a number from 1 to 1000000";
     },
     "no limit", "open sessions per viewer name (fleet-wide under [fleet])"},
    {"when_name_full",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       // the field changes only for a known word; "refuse" stores false, "replace" true
       if (v == "refuse" || v == "replace") s.replace_when_name_full = v == "replace";
       return v == "refuse" || v == "replace" ? "" : "is neither refuse nor replace";
     },
     "refuse", "a name at max_sessions_per_name: refuse the newcomer (429) or end the oldest session"},
    {"limits_from_backend",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       const auto f = Flag(v);
       if (f) s.limits_from_backend = *f;
       return f ? "" : "is neither true nor false";
     },
     "false",
     "a success reply may set max_duration, idle_timeout, max_sessions_per_name and the viewer rules per session"},
    {"credentials_from_backend",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       const auto f = Flag(v);
       if (f) s.credentials_from_backend = *f;
       return f ? "" : "is neither true nor false";
     },
     "false", "a success reply may give the VNC server's password: the gateway logs in, the viewer never sees it"},
    {"view_only",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       const auto f = Flag(v);
       // goes into the nested relay rules, as do shared and the two clipboard keys, and not into a
       // field of its own
       if (f) s.rules.view_only = *f;
       return f ? "" : "is neither true nor false";
     },
     "false", "the viewers' key, pointer and clipboard messages are dropped at the gateway"},
    {"shared",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       const auto force = ForceSharedNamed(v);
       // tests whether the word was recognised; what it stands for is then copied from the result
       if (force) s.rules.force_shared = *force;
       return force ? "" : "is neither force nor as_viewer";
     },
     "as_viewer",
     "force: every viewer asks to share the desktop, so none ends another's session; as_viewer: as the viewer asks"},
    {"clipboard",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       const auto flow = ClipboardFlowNamed(v);
       if (flow) s.rules.clipboard = *flow;
       return flow ? "" : "is not one of both, to_server, to_viewer or none";
     },
     "both", "which way clipboard text may pass: both, to_server (from the viewer), to_viewer or none"},
    {"clipboard_max_bytes",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       // the low bound is 0 here, unlike the other counts, because 0 is a valid way to write no
       // cap
       const auto n = Number(v, {0, static_cast<std::int64_t>(kMaxClipboardBytes)});
       // 0 is written for no cap, which the relay's rules hold as none
       if (n)
         s.rules.clipboard_max_bytes =
             *n == 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
       // the limit in this text is written by hand and has to follow kMaxClipboardBytes
       return n ? "" : "is not a number of bytes from 0 to 2147483648";
     },
     "no cap", "the longest clipboard text that may pass, in bytes; a longer one is dropped; 0: no cap"},
    {"admin_token",
     [](const std::string& v, SessionsSettings& s) -> std::string {
       // only an empty token is refused, so the line never shows a secret
       if (v.empty()) return "is empty";
       // this row does not set secret, so any further refusal added here would make KeyError print
       // the token; such a check needs the flag set first
       s.admin_token = v;
       return "";
     },
     "none", "turns on the sessions API on [operations] metrics; never printed"},
};

}  // namespace

constinit const SectionSchema<SessionsSettings> kSessionsSchema{"sessions", kKeys};

// defined below the table that calls it, which works because the header declares it
std::optional<std::chrono::seconds> SessionDuration(std::string_view text) { return Duration(text, kSessionDuration); }

SessionsReading ReadSessions(const ini::File& file) {
  SessionsReading out;
  // keys are read in name order, not table order: a bad idle_timeout leaves clipboard stored and
  // view_only untouched
  if (const ini::Section* section = file.FindSection(kSessionsSchema.name))
    out.error = ReadKeys(*section, kSessionsSchema, out.settings);
  return out;
}

}  // namespace tarn::service
