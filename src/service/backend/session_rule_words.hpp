// The words that name a session's rules, as conf.ini's [sessions] and the
// backend's success reply both write them: the shared flag, the clipboard's
// way, and the bound of the clipboard cap.
#pragma once

#include "relay/session_rules.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::service {

// The largest clipboard cap either may set, in bytes; 0 means no cap.
inline constexpr std::uint64_t kMaxClipboardBytes = std::uint64_t{1} << 31;

// "force": every viewer's init asks to share the desktop (true); "as_viewer": as the viewer asks (false).
std::optional<bool> ForceSharedNamed(std::string_view word);

// "both", "to_server", "to_viewer" or "none".
std::optional<relay::ClipboardFlow> ClipboardFlowNamed(std::string_view word);

}  // namespace tarn::service
