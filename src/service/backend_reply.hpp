// The resolver's reader of the backend's JSON reply. getBackend
// (backend_resolver.cpp) is its caller; it is declared here so that tests and
// fuzz targets reach it directly.
#pragma once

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

ReplyReading ReadReply(const std::string& body);

}  // namespace tarn::service::detail
