// The resolver's query reader. Odd first byte: a target built from three
// fuzzed values, percent-encoded, must read back as exactly those values,
// whatever pairs follow them. Even: the rest is a raw request target.
#include "service/backend/backend_resolver.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tarn::service::detail::ReadQuery;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Form encoding as a browser writes it; `upper` picks the case of the hex digits.
std::string Encode(std::string_view s, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto q = ReadQuery(target);
    // without a query there is nothing to read
    if (target.find('?') == std::string_view::npos) Check(!q.name && !q.time && !q.token);
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  const bool upper = in.ConsumeBool();
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string time = in.ConsumeRandomLengthString(32);
  const std::string token = in.ConsumeRandomLengthString(128);
  const std::string tail = in.ConsumeRemainingBytesAsString();
  const std::string target = "/websockify?name=" + Encode(name, upper) + "&time=" + Encode(time, upper) +
                             ";token=" + Encode(token, upper) + "&" + tail;
  const auto q = ReadQuery(target);
  Check(q.name == name && q.time == time && q.token == token);
  return 0;
}
