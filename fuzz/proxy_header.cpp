// The PROXY protocol header reader as the server feeds it: the bytes received
// so far, again after every read. Bytes 0..1 pick the read sizes; the rest is
// what the front end sent. The answer on the growing prefix is "need more"
// until it is the answer on the whole, which never changes with more bytes.
#include "net/proxy_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(const tarn::net::ProxyHeader& a, const tarn::net::ProxyHeader& b) {
  return a.state == b.state && a.size == b.size && a.source == b.source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarn::net::ProxyHeaderState;
  if (size < 2) return 0;
  const unsigned step_a = data[0] % 32 + 1;
  const unsigned step_b = data[1] % 200 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  const tarn::net::ProxyHeader whole = tarn::net::ReadProxyHeader(input);
  if (whole.state == ProxyHeaderState::kDone) {
    Check(whole.size > 0 && whole.size <= input.size());
    Check(whole.size <= tarn::net::kMaxProxyV1Bytes || whole.size <= tarn::net::kMaxProxyV2Bytes);
    // the header alone reads the same: nothing past it was looked at
    Check(Same(tarn::net::ReadProxyHeader(input.substr(0, whole.size)), whole));
  } else {
    Check(whole.size == 0 && !whole.source);
  }

  std::size_t have = 0;
  for (unsigned turn = 0;; ++turn) {
    have = std::min(input.size(), have + (turn % 2 ? step_b : step_a));
    const auto part = tarn::net::ReadProxyHeader(input.substr(0, have));
    if (part.state != ProxyHeaderState::kNeedMore) {
      Check(Same(part, whole));
      break;
    }
    if (have == input.size()) {
      Check(whole.state == ProxyHeaderState::kNeedMore);
      break;
    }
  }
  return 0;
}
