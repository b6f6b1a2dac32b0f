// The viewer-stream RFB reader on an arbitrary byte stream, cut into the
// pieces that WebSocket messages make of it. However the stream is cut, each
// piece must be called input exactly when one of its bytes, fed alone, is;
// and the stream fed whole must end where the pieces ended, stop note included.
//
// Input: bytes 0..3 pick the piece sizes (cycled; 0 stands for 65535, the
// relay's message limit), the rest is the stream.
#include "relay/rfb_input_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using tarn::relay::RfbInputReader;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::array<std::size_t, 4> piece;
  for (std::size_t i = 0; i < 4; ++i) piece[i] = data[i] == 0 ? 65535 : data[i];
  data += 4;
  size -= 4;

  RfbInputReader pieces, bytewise, whole;
  bool any_piece = false;
  std::size_t pos = 0;
  for (std::size_t turn = 0; pos < size; ++turn) {
    const std::size_t n = std::min(piece[turn % 4], size - pos);
    // an exact-size copy, so that a read past the piece trips the address sanitizer
    auto buf = std::make_unique<std::uint8_t[]>(n);
    std::memcpy(buf.get(), data + pos, n);
    const bool said = pieces.Feed({buf.get(), n});
    // the piece is left as it was: the reader only looks
    Check(std::memcmp(buf.get(), data + pos, n) == 0);
    bool any_byte = false;
    for (std::size_t i = 0; i < n; ++i) any_byte = bytewise.Feed({data + pos + i, 1}) || any_byte;
    Check(said == any_byte);
    Check(pieces.Stopped() == bytewise.Stopped());
    any_piece = any_piece || said;
    pos += n;
  }
  const bool said_whole = whole.Feed({data, size});
  Check(said_whole == any_piece);
  Check(whole.Stopped() == pieces.Stopped());
  Check(whole.StopNote() == pieces.StopNote());
  Check(whole.Stopped() == !whole.StopNote().empty());
  // once stopped, every byte counts
  if (whole.Stopped()) {
    const std::uint8_t zero = 0;
    Check(whole.Feed({&zero, 1}));
  }
  return 0;
}
