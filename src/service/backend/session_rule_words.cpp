/*
 * Maps rule words to their values by exact, case-sensitive comparison; any other word, the empty
 * one included, gives nullopt, which leaves the caller to handle it.
 */
#include "service/backend/session_rule_words.hpp"

namespace tarn::service {

std::optional<bool> ForceSharedNamed(std::string_view word) {
  if (word == "force") return true;
  if (word == "as_viewer") return false;
  return std::nullopt;
}

std::optional<relay::ClipboardFlow> ClipboardFlowNamed(std::string_view word) {
  using relay::ClipboardFlow;
  if (word == "both") return ClipboardFlow::kBoth;
  if (word == "to_server") return ClipboardFlow::kToServer;
  if (word == "to_viewer") return ClipboardFlow::kToViewer;
  if (word == "none") return ClipboardFlow::kNone;
  return std::nullopt;
}

}  // namespace tarn::service
