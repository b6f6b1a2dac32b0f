// The server-stream RFB reader on an arbitrary byte stream, cut into the
// pieces that reads from the VNC server make of it. However the stream is cut
// (pieces, single bytes, whole), the reader must find the same messages, with
// the same edges, parts and cut-text lengths, and stop at the same byte with
// the same note; every piece must be a non-empty prefix inside one message,
// and a cut text's head must end a piece.
//
// Input: bytes 0..3 pick the piece sizes (cycled; 0 stands for 65535, the
// relay's message limit); byte 4 what the viewer tells first (bits 0-1: no
// version, 3.3, 3.7, 3.8; bit 2: a security type, byte 5; bits 3-5: a pixel
// format from the table below, told before the stream's byte at bytes 6..7,
// big-endian); the rest is the server's stream.
#include "relay/rfb_server_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarn::relay::RfbFramebuffer;
using tarn::relay::RfbServerPart;
using tarn::relay::RfbServerPiece;
using tarn::relay::RfbServerReader;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

using Format = std::array<std::uint8_t, 16>;
// 0 is "none told"
constexpr std::array<Format, 8> kFormats{{
    {},
    {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},  // Tight pixels of 3 bytes
    {32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
    {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0},
    {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0},
    {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},           // a colour map
    {24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},  // unreadable
    {32, 24, 0, 1, 3, 255, 3, 255, 3, 255, 20, 10, 0, 0, 0, 0},
}};

struct Viewer {
  int version = 0;
  std::optional<std::uint8_t> security;
  std::size_t format = 0;
  std::size_t format_at = 0;
};

// A message as the reader cut it: where it starts and ends (0 while open), its
// part, and its cut-text length once known.
struct Message {
  std::size_t start = 0;
  std::size_t end = 0;
  RfbServerPart part = RfbServerPart::Unread;
  std::optional<std::int64_t> cut_length;
  bool operator==(const Message&) const = default;
};

struct Reading {
  std::vector<Message> messages;
  std::size_t unread_from = 0;
  bool stopped = false;
  std::string note;
  std::optional<RfbFramebuffer> framebuffer;
};

bool SameFramebuffer(const std::optional<RfbFramebuffer>& a, const std::optional<RfbFramebuffer>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->width == b->width && a->height == b->height && a->pixel_format == b->pixel_format);
}

// Feeds `data` in pieces of the sizes `next_size` gives, cut also where the viewer's format is told.
template <typename NextSize>
Reading Read(const std::uint8_t* data, std::size_t size, const Viewer& v, NextSize next_size) {
  RfbServerReader r;
  if (v.version != 0) r.ViewerVersion(v.version);
  if (v.security) r.ViewerSecurityType(*v.security);
  Reading out;
  bool open = false;
  bool unread = false;
  std::size_t pos = 0;
  while (pos < size || (v.format != 0 && pos == v.format_at)) {
    if (v.format != 0 && pos == v.format_at) r.ViewerPixelFormat(kFormats[v.format]);
    if (pos == size) break;
    std::size_t n = std::min(next_size(), size - pos);
    if (v.format != 0 && pos < v.format_at) n = std::min(n, v.format_at - pos);
    // an exact-size copy, so that a read past the piece trips the address sanitizer
    auto buf = std::make_unique<std::uint8_t[]>(n);
    std::memcpy(buf.get(), data + pos, n);
    for (std::size_t done = 0; done < n;) {
      const RfbServerPiece p = r.Next({buf.get() + done, n - done});
      Check(p.size > 0 && p.size <= n - done);
      const std::size_t at = pos + done;
      if (p.part == RfbServerPart::Unread) {
        Check(r.Stopped() && !p.starts && !p.ends);
        if (!unread) out.unread_from = at;
        unread = true;
      } else {
        // nothing is read once a byte was unread, and a message starts exactly when none is open
        Check(!unread && p.starts != open);
        if (p.starts) out.messages.push_back({at, 0, p.part, {}});
        Message& m = out.messages.back();
        Check(m.part == p.part);
        open = !p.ends;
        if (p.ends) m.end = at + p.size;
        // the cut-text length belongs to a cut text, and its head ends a piece
        Check(!r.CutTextLength() || p.part == RfbServerPart::CutText);
        if (r.CutTextLength() && !m.cut_length) {
          Check(at + p.size == m.start + 8);
          m.cut_length = r.CutTextLength();
        }
      }
      done += p.size;
    }
    // the piece is left as it was: the reader only looks
    Check(std::memcmp(buf.get(), data + pos, n) == 0);
    pos += n;
  }
  out.stopped = r.Stopped();
  out.note = r.StopNote();
  out.framebuffer = r.Framebuffer();
  Check(out.stopped == !out.note.empty());
  // once stopped, every byte is unread
  if (out.stopped) {
    const std::uint8_t zero = 0;
    const RfbServerPiece p = r.Next({&zero, 1});
    Check(p.part == RfbServerPart::Unread && p.size == 1);
  }
  return out;
}

void CheckSame(const Reading& a, const Reading& b) {
  Check(a.messages == b.messages);
  Check(a.unread_from == b.unread_from);
  Check(a.stopped == b.stopped);
  Check(a.note == b.note);
  Check(SameFramebuffer(a.framebuffer, b.framebuffer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::array<std::size_t, 4> piece;
  for (std::size_t i = 0; i < 4; ++i) piece[i] = data[i] == 0 ? 65535 : data[i];
  constexpr std::array<int, 4> kVersions{0, 3, 7, 8};
  Viewer v;
  v.version = kVersions[data[4] & 3];
  if ((data[4] & 4) != 0) v.security = data[5];
  v.format = (data[4] >> 3) & 7;
  v.format_at = (std::size_t{data[6]} << 8) | data[7];
  data += 8;
  size -= 8;
  if (v.format_at > size) v.format_at = size;

  std::size_t turn = 0;
  const Reading pieces = Read(data, size, v, [&] { return piece[turn++ % 4]; });
  const Reading bytewise = Read(data, size, v, [] { return std::size_t{1}; });
  const Reading whole = Read(data, size, v, [size] { return size; });
  CheckSame(pieces, bytewise);
  CheckSame(pieces, whole);
  return 0;
}
