// The resolver's readers of untrusted text: the viewer's query and the
// backend's JSON reply. getBackend (backend_resolver.cpp) is their caller;
// they are declared here so that tests and fuzz targets reach them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::service::detail {

// The three parameters the resolver reads, each at its first occurrence.
struct ViewerQuery {
  std::optional<std::string> name;
  std::optional<std::string> time;
  std::optional<std::string> token;
};

// Reads name, time and token from the query of a request target; a pair with
// a malformed escape in either half is dropped whole.
ViewerQuery ReadQuery(std::string_view target);

// What a reply body amounts to: the VNC address (empty: refused) and the
// stdout line that follows "[name] ".
struct ReplyReading {
  std::string addr;
  std::string line;
};

ReplyReading ReadReply(const std::string& body);

}  // namespace tarn::service::detail
