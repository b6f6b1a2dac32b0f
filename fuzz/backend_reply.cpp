// The resolver's reader of the backend's reply body: any bytes give one line
// and an address, and only a success line admits.
#include "service/backend/backend_reply.hpp"

// The JSON reader compiled in here, instrumented, so that coverage guides the inputs through it.
#include <boost/json/src.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto r = tarn::service::detail::ReadReply(body);
  if (r.line.starts_with("Success Message ")) {
    // the address is the text printed after the success words
    Check(r.line.size() - 16 == r.addr.size() && r.line.ends_with(r.addr));
  } else {
    Check(r.addr.empty());
    Check(r.line.starts_with("Error Message ") || r.line.starts_with("Unmarshal Json Failed: "));
  }
  return 0;
}
