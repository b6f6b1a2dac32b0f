// What a viewer may do in its session, as the service's settings and the
// backend's reply say: watch only, share the desktop, pass the clipboard one
// way, both or neither, and how long a clipboard text may be. The relay's
// filter stage enforces them on the bytes; without a rule that filters, the
// pumps forward the viewer's bytes untouched.
#pragma once

#include <cstdint>
#include <optional>

namespace tarn::relay {

// Which way clipboard text may travel.
enum class ClipboardFlow : std::uint8_t { kBoth, kToServer, kToViewer, kNone };

struct SessionRules {
  // The viewer's key, pointer and clipboard messages are dropped at the gateway.
  bool view_only = false;
  // The viewer's init message always asks to share the desktop, so an observer never ends another's session.
  bool force_shared = false;
  ClipboardFlow clipboard = ClipboardFlow::kBoth;
  // The longest clipboard text, in bytes, that may pass; a longer one is dropped whole. None: any.
  std::optional<std::uint64_t> clipboard_max_bytes;

  // Whether the viewer's stream must pass the filter stage.
  bool FiltersViewer() const {
    return view_only || force_shared || clipboard == ClipboardFlow::kToViewer || clipboard == ClipboardFlow::kNone ||
           clipboard_max_bytes.has_value();
  }
  // Whether the VNC server's stream must pass the filter stage.
  bool FiltersServer() const {
    return clipboard == ClipboardFlow::kToServer || clipboard == ClipboardFlow::kNone ||
           clipboard_max_bytes.has_value();
  }
};

// A session's own rules from the backend's reply: each one set replaces the service's.
struct SessionRulesFromBackend {
  std::optional<bool> view_only;
  std::optional<bool> force_shared;
  std::optional<ClipboardFlow> clipboard;
  // 0: no cap, so that a reply can lift the service's cap for its session.
  std::optional<std::uint64_t> clipboard_max_bytes;

  SessionRules Over(SessionRules rules) const {
    if (view_only) rules.view_only = *view_only;
    if (force_shared) rules.force_shared = *force_shared;
    if (clipboard) rules.clipboard = *clipboard;
    if (clipboard_max_bytes) rules.clipboard_max_bytes = *clipboard_max_bytes == 0 ? std::nullopt : clipboard_max_bytes;
    return rules;
  }
};

}  // namespace tarn::relay
