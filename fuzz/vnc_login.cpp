// Both ends of the gateway's own login on an arbitrary peer: the VNC server's
// side (VncServerLogin) and the viewer's (ViewerNoneHandshake), each fed the
// stream cut into pieces as reads cut it. However it is cut, the end must be
// the same as for the stream fed whole: the same outcome, the same bytes sent,
// the same bytes left to the relay, the same failure text; and that text, which
// carries the peer's bytes into a log line, holds printable ASCII only.
//
// Input: byte 0 picks the side (even: the VNC server's, odd: the viewer's),
// bytes 1..4 the piece sizes (cycled; 0 stands for one byte), the rest is the
// peer's stream.
#include "relay/viewer_none_handshake.hpp"
#include "relay/vnc_server_login.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn::relay::Secret;
using tarn::relay::ViewerNoneHandshake;
using tarn::relay::VncServerLogin;
using tarn::relay::rfb::Outcome;
using tarn::relay::rfb::Progress;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct End {
  Outcome outcome = Outcome::kMore;
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> leftover;
};

template <class Handshake>
End Play(Handshake& h, const std::uint8_t* data, std::size_t size, const std::array<std::size_t, 4>& piece) {
  End end;
  std::size_t pos = 0;
  for (std::size_t turn = 0; pos < size; ++turn) {
    const std::size_t n = std::min(piece[turn % 4], size - pos);
    // an exact-size copy, so that a read past the piece trips the address sanitizer
    auto buf = std::make_unique<std::uint8_t[]>(n);
    std::memcpy(buf.get(), data + pos, n);
    const Progress p = h.Feed({buf.get(), n});
    Check(p.unused <= n);
    Check(p.unused == 0 || p.outcome == Outcome::kDone);
    // nothing is sent after the end
    Check(p.send.empty() || end.outcome == Outcome::kMore);
    end.sent.insert(end.sent.end(), p.send.begin(), p.send.end());
    end.leftover.insert(end.leftover.end(), buf.get() + (n - p.unused), buf.get() + n);
    // an end stays
    Check(end.outcome == Outcome::kMore || p.outcome == end.outcome);
    end.outcome = p.outcome;
    pos += n;
  }
  Check(h.outcome() == end.outcome);
  Check((end.outcome == Outcome::kFailed) == !h.Failure().empty());
  for (const char c : h.Failure()) Check(c >= 0x20 && c < 0x7f);
  return end;
}

template <class Handshake>
void Compare(const std::uint8_t* data, std::size_t size, const std::array<std::size_t, 4>& piece, Handshake& pieces,
             Handshake& whole) {
  const End a = Play(pieces, data, size, piece);
  const End b = Play(whole, data, size, {size, size, size, size});
  Check(a.outcome == b.outcome);
  Check(a.sent == b.sent);
  Check(a.leftover == b.leftover);
  Check(pieces.Failure() == whole.Failure());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool viewer = (data[0] & 1) != 0;
  std::array<std::size_t, 4> piece;
  for (std::size_t i = 0; i < 4; ++i) piece[i] = data[1 + i] == 0 ? 1 : data[1 + i];
  data += 5;
  size -= 5;
  if (viewer) {
    ViewerNoneHandshake pieces, whole;
    Compare(data, size, piece, pieces, whole);
  } else {
    VncServerLogin pieces{Secret("fuzzpass")}, whole{Secret("fuzzpass")};
    Compare(data, size, piece, pieces, whole);
    Check(pieces.outcome() != Outcome::kDone || pieces.security_type() == 1 || pieces.security_type() == 2);
  }
  return 0;
}
