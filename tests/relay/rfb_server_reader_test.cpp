/*
 * Checks how RfbServerReader cuts a VNC server's byte stream into messages. A Stream is built from
 * synthetic messages or loaded from a capture, and gathers the bytes, the viewer's news at their
 * offsets and the reading expected. Read feeds it through Next in chosen pieces, passes on the
 * news at the right byte and rebuilds a Reading; ExpectReads compares that with the expected one
 * for many ways of cutting. The reader carries state from byte to byte, so each pass over a stream
 * needs a fresh one. The tests on huge lengths call Next directly, so that gigabytes need not be
 * held in memory.
 */
#include "relay/rfb_server_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Format = std::array<std::uint8_t, 16>;
// The largest size_t cannot be an offset in a stream held in memory, so it can mark both a message
// that has not ended and a reading with nothing unread.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Takes ints so that call sites can list plain numbers and casts without narrowing errors. Only
// the low 8 bits of a value are kept.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Big-endian, as RFB sends its numbers. The shift binds tighter than the &, so 258 gives 1, 2, and
// bits above the sixteenth are dropped.
Bytes U16(std::uint32_t v) { return B({static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF)}); }
Bytes U32(std::uint32_t v) { return Cat({U16(v >> 16), U16(v & 0xFFFF)}); }

// These names are also the ones the capture's text files use for messages, so a printed difference
// can be looked up there directly.
const char* PartName(RfbServerPart part) {
  switch (part) {
    case RfbServerPart::Handshake:
      return "handshake";
    case RfbServerPart::ServerInit:
      return "server-init";
    case RfbServerPart::FramebufferUpdate:
      return "framebuffer-update";
    case RfbServerPart::ColourMap:
      return "colour-map";
    case RfbServerPart::Bell:
      return "bell";
    case RfbServerPart::CutText:
      return "cut-text";
    case RfbServerPart::EndOfContinuousUpdates:
      return "end-of-continuous-updates";
    case RfbServerPart::Fence:
      return "fence";
    case RfbServerPart::Unread:
      return "unread";
  }
  return "?";
}

// One message as the reader cut it; `end` is kNone while the reader never saw it end.
struct Message {
  std::size_t start;
  // One past the last byte, so the next message starts at this same offset.
  std::size_t end;
  RfbServerPart part;
  // Compares all three fields, which lets a whole Reading be checked with a single ==.
  bool operator==(const Message&) const = default;
};

// All the reader said of a stream.
struct Reading {
  std::vector<Message> messages;
  std::size_t unread_from = kNone;  // the first byte it called Unread
  // Empty as long as the reader has not stopped; Read checks that the two agree.
  std::string note;
  bool operator==(const Reading&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Reading. Without it a failed comparison would show raw bytes instead of offsets and parts.
void PrintTo(const Reading& r, std::ostream* os) {
  for (const Message& m : r.messages) {
    *os << "\n  " << m.start << ".." << (m.end == kNone ? std::string("open") : std::to_string(m.end)) << " "
        << PartName(m.part);
  }
  if (r.unread_from != kNone) *os << "\n  unread from " << r.unread_from;
  if (!r.note.empty()) *os << "\n  note: " << r.note;
}

// What the viewer told the reader before the server's byte at `at`.
struct Told {
  std::size_t at = 0;
  // The minor version, with 0 meaning that no version is told here.
  int version = 0;
  // An int with -1 for not told, because 0 is itself a possible security type byte.
  int security = -1;
  std::optional<Format> format;
};

// Sets the version alone. The other fields keep their "not told" values, so Tell makes one call
// for it.
Told Answers(int minor, std::size_t at = 0) {
  Told t;
  t.at = at;
  t.version = minor;
  return t;
}
Told Chooses(int security, std::size_t at = 0) {
  Told t;
  t.at = at;
  t.security = security;
  return t;
}
Told Sets(const Format& format, std::size_t at = 0) {
  Told t;
  t.at = at;
  t.format = format;
  return t;
}

// Passes on just the fields that are set, so one Told can carry a single piece of news or several.
void Tell(RfbServerReader& r, const Told& t) {
  if (t.version != 0) r.ViewerVersion(t.version);
  if (t.security >= 0) r.ViewerSecurityType(static_cast<std::uint8_t>(t.security));
  if (t.format) r.ViewerPixelFormat(*t.format);
}

// A server's stream, with the viewer's news at their places and the reading it must get.
struct Stream {
  Bytes bytes;
  // Must be in ascending order of offset, since Read walks it once from front to back. The Tell
  // member keeps that order by using the current end of the bytes.
  std::vector<Told> told;
  Reading want;

  // The expected offsets are taken before the bytes are appended, so the order of these two
  // statements matters. With 12 bytes already there, a 2-byte message is recorded as 12..14.
  Stream& Msg(RfbServerPart part, const Bytes& b) {
    want.messages.push_back({bytes.size(), bytes.size() + b.size(), part});
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // a message the reader never sees end: it stops inside, or the stream ends first
  Stream& Open(RfbServerPart part, const Bytes& b) {
    want.messages.push_back({bytes.size(), kNone, part});
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // the last message ends here
  Stream& Close() {
    // Needs a message to have been added before, as it changes the last one.
    want.messages.back().end = bytes.size();
    return *this;
  }
  // more of the last message
  Stream& More(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    // A message already closed has its end moved along with the new bytes, while one left open
    // stays open.
    if (want.messages.back().end != kNone) want.messages.back().end = bytes.size();
    return *this;
  }
  // bytes after the reader stopped, with the note it gives
  Stream& Unread(const Bytes& b, std::string note) {
    // Only the first call that brings bytes sets the offset. With no bytes the note alone changes,
    // and nothing is expected to be called unread.
    if (want.unread_from == kNone && !b.empty()) want.unread_from = bytes.size();
    bytes.insert(bytes.end(), b.begin(), b.end());
    want.note = std::move(note);
    return *this;
  }
  Stream& Stops(std::string note) { return Unread({}, std::move(note)); }
  Stream& Tell(Told t) {
    // Replaces whatever offset the news came with, so Answers, Chooses and Sets can leave theirs
    // at 0 when used in a chain.
    t.at = bytes.size();
    told.push_back(t);
    return *this;
  }
};

// Feeds `s` in the pieces that `cuts` make (the viewer's news cuts it too), checking each piece as it comes.
Reading Read(const Stream& s, std::vector<std::size_t> cuts, RfbServerReader& r) {
  // Making each offset of news a cut keeps a single feed from running past the byte before which
  // the viewer's news must be known.
  for (const Told& t : s.told) cuts.push_back(t.at);
  cuts.push_back(s.bytes.size());
  // The pieces have to go in ascending order: if the full size came first, all bytes would be fed
  // before later news was told. Removing duplicates saves turns with nothing to feed.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  Reading out;
  bool open = false;
  std::size_t pos = 0;
  auto told = s.told.begin();
  for (std::size_t end : cuts) {
    // News at an offset goes in before the byte at that offset. In Session, fed whole, the cuts
    // are 12, 14 and 46: the version is told at 12, before the security types are fed, and the
    // choice at 14, before the result.
    for (; told != s.told.end() && told->at <= pos; ++told) Tell(r, *told);
    while (pos < end) {
      // Next may take less than it is offered, as when a message ends inside the span, so the loop
      // offers the remainder again.
      const RfbServerPiece p = r.Next({s.bytes.data() + pos, end - pos});
      // A piece of no bytes would keep this loop running forever, and one larger than the offer
      // would move past the data, so the reading is given up in both cases.
      if (p.size == 0 || p.size > end - pos) {
        ADD_FAILURE() << "a piece of " << p.size << " bytes out of " << end - pos << " at " << pos;
        return out;
      }
      // Unread bytes belong to no message: they may neither start nor end one, and they may come
      // only from a reader that has stopped.
      if (p.part == RfbServerPart::Unread) {
        EXPECT_TRUE(r.Stopped()) << "unread at " << pos;
        EXPECT_FALSE(p.starts || p.ends) << "unread at " << pos;
        if (out.unread_from == kNone) out.unread_from = pos;
      } else {
        // Stopping is final, so a readable part after an unread one is an error.
        EXPECT_EQ(out.unread_from, kNone) << "read again at " << pos;
        // A piece must start a message exactly when none is open, so equal values are wrong both
        // ways round. Returning here also keeps back() below from being called on an empty list.
        if (p.starts == open) {
          ADD_FAILURE() << (open ? "a message starts inside another at " : "no message to go on with at ") << pos;
          return out;
        }
        if (p.starts) out.messages.push_back({pos, kNone, p.part});
        EXPECT_EQ(out.messages.back().part, p.part) << "the part changes inside a message at " << pos;
        // A message that ends in the piece it started in leaves nothing open, so the next piece
        // must start one.
        open = !p.ends;
        if (p.ends) out.messages.back().end = pos + p.size;
      }
      pos += p.size;
    }
  }
  // News placed at the very end of the stream has no byte after it and is not reached in the loop,
  // so it is told here, before the note is read.
  for (; told != s.told.end(); ++told) Tell(r, *told);
  out.note = r.StopNote();
  // A stopped reader must give a note and a running one must give none.
  EXPECT_EQ(r.Stopped(), !out.note.empty());
  return out;
}

// The stream fed whole, byte by byte and in two pieces cut at every byte: each reads as `s.want` says.
void ExpectReads(const Stream& s) {
  {
    RfbServerReader r;
    EXPECT_EQ(Read(s, {}, r), s.want) << "whole";
  }
  {
    std::vector<std::size_t> every(s.bytes.size());
    // Offsets 0 to size - 1, with the size that Read adds, offer the reader one byte at a time.
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    RfbServerReader r;
    EXPECT_EQ(Read(s, every, r), s.want) << "byte by byte";
  }
  // A stream of n bytes is read n - 1 times here, so the work grows with the square of its length.
  // Tests with very long rectangles avoid this function for that reason.
  for (std::size_t cut = 1; cut < s.bytes.size(); ++cut) {
    RfbServerReader r;
    const Reading got = Read(s, {cut}, r);
    // The first cut that goes wrong is reported and ends the check, as later cuts would mostly
    // repeat the same long difference.
    if (got != s.want) {
      EXPECT_EQ(got, s.want) << "cut at " << cut;
      return;
    }
  }
}

// Pixel formats, with the bytes a pixel and a Tight pixel take in each.
struct PixelFormat {
  const char* name;
  // The 16 bytes as RFB sends them: bits per pixel, depth, big-endian flag, true-colour flag,
  // three 16-bit maxima, three shifts and three bytes of padding.
  Format bytes;
  std::size_t pixel;
  // Tight drops the unused byte of a pixel, making it 3 bytes, only for 32 bits per pixel, depth
  // 24, true colour and maxima of 255. Otherwise it equals pixel.
  std::size_t tpixel;
};
// Meets all the conditions for the 3-byte Tight pixel. The three formats after it each break one
// of them and so keep 4 bytes.
const PixelFormat k32Depth24{"32 bpp depth 24", {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}, 4, 3};
const PixelFormat k32Depth32{"32 bpp depth 32", {32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}, 4, 4};
// The maxima are 3 * 256 + 255 = 1023, too large for one byte a colour.
const PixelFormat k32Max1023{
    "32 bpp 10 bits a colour", {32, 24, 0, 1, 3, 255, 3, 255, 3, 255, 20, 10, 0, 0, 0, 0}, 4, 4};
// The fourth byte, the true-colour flag, is 0 here, which alone rules out the short Tight pixel.
const PixelFormat k32ColourMap{"32 bpp colour map", {32, 24, 0, 0, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}, 4, 4};
const PixelFormat k16{"16 bpp", {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}, 2, 2};
const PixelFormat k8{"8 bpp", {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}, 1, 1};

// Each of these is 12 bytes long. A minor version other than 3 or 7 gives the 3.8 line.
Bytes Version(int minor) { return Text(minor == 3 ? "RFB 003.003\n" : minor == 7 ? "RFB 003.007\n" : "RFB 003.008\n"); }
// Width, height, format and name length take 24 bytes, so with the name "desk" the message is 28
// bytes.
Bytes ServerInit(const Format& format, std::string_view name) {
  return Cat({U16(1024), U16(768), Bytes(format.begin(), format.end()), U32(name.size()), Text(name)});
}
// An empty text still sends its four length bytes, which the refused 3.3 case relies on.
Bytes Reason(std::string_view why) { return Cat({U32(why.size()), Text(why)}); }
// The header takes 12 bytes: position, size and encoding. The position is fixed, as it has no part
// in how long the body is. A negative encoding goes out in two's complement, so -239 becomes
// 0xFFFFFF11.
Bytes Rect(std::uint32_t w, std::uint32_t h, std::int32_t encoding, const Bytes& body = {}) {
  return Cat({U16(1), U16(2), U16(w), U16(h), U32(static_cast<std::uint32_t>(encoding)), body});
}
// The count is taken from the list, so it is right by construction; an update with no rectangles
// is just the 4-byte head. Tests that need a count that differs from the rectangles write the head
// themselves.
Bytes Update(std::initializer_list<Bytes> rects) { return Cat({B({0, 0}), U16(rects.size()), Cat(rects)}); }
// Tight's compact length: 7 bits a byte, low first, the third byte whole
Bytes Compact(std::uint32_t n) {
  // The top bit of the first two bytes says that another byte follows. 5 is sent as 05, 300 as AC
  // 02, and 4194303, the largest that fits in 22 bits, as FF FF FF.
  if (n < 0x80) return B({static_cast<int>(n)});
  if (n < 0x4000) return B({static_cast<int>(0x80 | (n & 0x7F)), static_cast<int>(n >> 7)});
  return B(
      {static_cast<int>(0x80 | (n & 0x7F)), static_cast<int>(0x80 | ((n >> 7) & 0x7F)), static_cast<int>(n >> 14)});
}
// Tight data: as it is below 12 bytes, else a compact length and that many (compressed) bytes
Bytes TightData(std::size_t size, std::uint32_t compressed = 5) {
  // The size is that of the data before compression, and it alone decides the form. 9 gives 9
  // plain bytes; 12 gives one length byte and 5 compressed ones. Zeros do as content because the
  // reader goes by lengths.
  return size < 12 ? Zeros(size) : Cat({Compact(compressed), Zeros(compressed)});
}

const Bytes kBell = B({2});

// A 3.8 session with no security, up to its server init (32 bpp, depth 24).
Stream Session() {
  Stream s;
  // The version takes bytes 0..12, the offer of one security type 12..14, the result 14..18 and
  // the server init 18..46. Version 3.8 sends a result even when there is no security, so leaving
  // it out would shift all that follows.
  s.Msg(RfbServerPart::Handshake, Version(8))
      .Tell(Answers(8))
      .Msg(RfbServerPart::Handshake, B({1, 1}))
      .Tell(Chooses(1))
      .Msg(RfbServerPart::Handshake, U32(0))
      .Msg(RfbServerPart::ServerInit, ServerInit(k32Depth24.bytes, "desk"));
  return s;
}

TEST(RfbServerReader, CapturedXvncStreamsReadAsTheCaptureDid) {
  const struct {
    const char* name;
    std::string note;  // how the stream ends the session
  } cases[] = {
      {"raw", ""},
      {"copyrect", ""},
      {"rre", ""},
      {"hextile", ""},
      {"tight", ""},
      {"tight_basic", ""},
      {"zrle", ""},
      {"cut_text", ""},
      {"version33", ""},
      {"version37", ""},
      {"vncauth_failed", "the VNC server failed the security handshake: result 1"},
  };
  // The macro has to expand to a string literal, since it is joined with the literal next to it at
  // compile time.
  const std::string dir = TARN_SOURCE_DIR "/tests/relay/data/server_";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    {
      // Binary mode keeps the bytes as captured on platforms that would otherwise translate line
      // ends.
      std::ifstream bin(dir + c.name + ".bin", std::ios::binary);
      ASSERT_TRUE(bin) << "run tests/relay/data/capture_server_streams.py";
      s.bytes.assign(std::istreambuf_iterator<char>(bin), {});
    }
    std::ifstream txt(dir + c.name + ".txt");
    ASSERT_TRUE(txt);
    const std::map<std::string, RfbServerPart> parts{
        {"handshake", RfbServerPart::Handshake},
        {"server-init", RfbServerPart::ServerInit},
        {"framebuffer-update", RfbServerPart::FramebufferUpdate},
        {"colour-map", RfbServerPart::ColourMap},
        {"bell", RfbServerPart::Bell},
        {"cut-text", RfbServerPart::CutText},
        {"end-of-continuous-updates", RfbServerPart::EndOfContinuousUpdates},
        {"fence", RfbServerPart::Fence},
    };
    // Stays kNone if the text file has no "end" line, and the comparison with the size of the
    // capture then fails.
    std::size_t size = kNone;
    std::string width_height;
    // Each line is an offset, a word and, for the viewer's news, a value. Lines that begin with
    // "#" are notes, of which only the framebuffer size is used.
    for (std::string line; std::getline(txt, line);) {
      std::istringstream in(line);
      std::string at;
      std::string what;
      in >> at >> what;
      if (at == "#") {
        if (what == "framebuffer") in >> width_height;
        continue;
      }
      const std::size_t offset = std::stoul(at);
      if (what == "end") {
        size = offset;
      } else if (what == "viewer-version") {
        int v = 0;
        in >> v;
        s.told.push_back(Answers(v, offset));
      } else if (what == "viewer-security-type") {
        int v = 0;
        in >> v;
        s.told.push_back(Chooses(v, offset));
      } else if (what == "viewer-pixel-format") {
        std::string hex;
        in >> hex;
        // Checked before the loop, which reads 16 pairs of digits and would otherwise run off a
        // shorter string or ignore part of a longer one.
        ASSERT_EQ(hex.size(), 32U);
        Format f{};
        for (std::size_t i = 0; i < f.size(); ++i)
          f[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        s.told.push_back(Sets(f, offset));
      } else {
        ASSERT_TRUE(parts.contains(what)) << line;
        // each message ends where the next begins
        if (!s.want.messages.empty()) s.want.messages.back().end = offset;
        s.want.messages.push_back({offset, kNone, parts.at(what)});
      }
    }
    ASSERT_EQ(size, s.bytes.size());
    ASSERT_FALSE(s.want.messages.empty());
    // No line follows the last message to close it, so it ends with the capture.
    s.want.messages.back().end = size;
    s.want.note = c.note;
    ExpectReads(s);

    // ExpectReads keeps its readers to itself, so the stream is read once more to get one whose
    // framebuffer can be looked at.
    RfbServerReader r;
    Read(s, {}, r);
    if (!width_height.empty()) {
      // Xvnc's framebuffer: the -geometry it ran with, 32 bpp depth 24 true colour
      ASSERT_TRUE(r.Framebuffer());
      EXPECT_EQ(std::to_string(r.Framebuffer()->width) + "x" + std::to_string(r.Framebuffer()->height), width_height);
      EXPECT_EQ(r.Framebuffer()->pixel_format[0], 32);
      EXPECT_EQ(r.Framebuffer()->pixel_format[1], 24);
      EXPECT_EQ(r.Framebuffer()->pixel_format[3], 1);
    }
  }
}

TEST(RfbServerReader, HandshakesOfEachVersionAndSecurity) {
  // The server's 16 bytes for VNC authentication. The viewer's response travels the other way, so
  // it does not appear in these streams.
  const Bytes challenge = Zeros(16);
  const Format format = k32Depth24.bytes;
  // The bell after the server init shows that the init ended at the right byte: a reader off by
  // one would not find a whole message there.
  const auto init = [&](Stream& s) -> Stream& {
    return s.Msg(RfbServerPart::ServerInit, ServerInit(format, "desk")).Msg(RfbServerPart::Bell, kBell);
  };
  // These bytes begin like two bells, so a reader that failed to stop would report messages. One
  // that waited for a reason would take the first four as its length.
  const auto after = B({2, 2, 0, 0, 0, 0});  // read as Unread once the handshake ended the session
  const auto hs = RfbServerPart::Handshake;
  struct Case {
    const char* name;
    Stream s;
  };
  std::vector<Case> cases;
  {
    Stream s;
    // The offer is a count and then the types, here 2 types: 2 and 1. What follows depends on the
    // viewer's choice, so it is told right after the offer.
    s.Msg(hs, Version(8)).Tell(Answers(8)).Msg(hs, B({2, 2, 1})).Tell(Chooses(2));
    s.Msg(hs, challenge).Msg(hs, U32(0));
    cases.push_back({"3.8 VNC authentication", init(s)});
  }
  {
    Stream s;
    // In 3.7 the server init follows the offer directly when type 1 is chosen; a reader that
    // waited for a result would swallow the first 4 bytes of the init.
    s.Msg(hs, Version(7)).Tell(Answers(7)).Msg(hs, B({1, 1})).Tell(Chooses(1));
    cases.push_back({"3.7 none: no security result", init(s)});
  }
  {
    Stream s;
    s.Msg(hs, Version(7)).Tell(Answers(7)).Msg(hs, B({2, 1, 2})).Tell(Chooses(2));
    s.Msg(hs, challenge).Msg(hs, U32(0));
    cases.push_back({"3.7 VNC authentication", init(s)});
  }
  {
    Stream s;
    // In 3.3 the server picks the type itself and sends it as a u32, so no choice is told here.
    s.Msg(hs, Version(3)).Tell(Answers(3)).Msg(hs, U32(1));
    cases.push_back({"3.3 none", init(s)});
  }
  {
    Stream s;
    s.Msg(hs, Version(3)).Tell(Answers(3)).Msg(hs, U32(2)).Msg(hs, challenge).Msg(hs, U32(0));
    cases.push_back({"3.3 VNC authentication", init(s)});
  }
  {
    Stream s;
    // The viewer's answer settles the format: a u32 type comes next, although the server announced
    // 3.8.
    s.Msg(hs, Version(8)).Tell(Answers(3)).Msg(hs, U32(1));
    cases.push_back({"a 3.8 server and a 3.3 viewer: the lower", init(s)});
  }
  {
    Stream s;
    s.Msg(hs, Text("RFB 003.005\n")).Tell(Answers(8)).Msg(hs, U32(1));
    cases.push_back({"a version it does not know is 3.3", init(s)});
  }
  {
    Stream s;
    s.Msg(hs, Text("RFB 003.889\n")).Tell(Answers(8)).Msg(hs, B({1, 1})).Tell(Chooses(1)).Msg(hs, U32(0));
    cases.push_back({"a version past 3.8 is 3.8", init(s)});
  }
  {
    Stream s;
    // A count of 0 types means refusal, and the reason belongs to the same message: 1 + 4 + 8 = 13
    // bytes.
    s.Msg(hs, Version(8)).Tell(Answers(8)).Msg(hs, Cat({B({0}), Reason("too many")}));
    cases.push_back({"3.8 refused", s.Unread(after, "the VNC server refused the connection")});
  }
  {
    Stream s;
    // Type 0 is the 3.3 form of refusal. The empty reason still has its length, so the message is
    // 8 bytes.
    s.Msg(hs, Version(3)).Tell(Answers(3)).Msg(hs, Cat({U32(0), Reason("")}));
    cases.push_back({"3.3 refused", s.Unread(after, "the VNC server refused the connection")});
  }
  {
    Stream s;
    s.Msg(hs, Version(8)).Tell(Answers(8)).Msg(hs, B({1, 2})).Tell(Chooses(2));
    // In 3.8 a result other than 0 is followed by a reason, counted in the same message: 4 + 4 +
    // 21 = 29 bytes.
    s.Msg(hs, challenge).Msg(hs, Cat({U32(1), Reason("Authentication failed")}));
    cases.push_back(
        {"3.8 failed, with a reason", s.Unread(after, "the VNC server failed the security handshake: result 1")});
  }
  {
    Stream s;
    s.Msg(hs, Version(8)).Tell(Answers(8)).Msg(hs, B({1, 1})).Tell(Chooses(1));
    s.Msg(hs, Cat({U32(2), Reason("no")}));
    cases.push_back({"3.8 none failed", s.Unread(after, "the VNC server failed the security handshake: result 2")});
  }
  {
    Stream s;
    s.Msg(hs, Version(7)).Tell(Answers(7)).Msg(hs, B({1, 2})).Tell(Chooses(2));
    s.Msg(hs, challenge).Msg(hs, U32(1));
    // the bytes after are not a reason's length
    cases.push_back(
        {"3.7 failed: no reason", s.Unread(after, "the VNC server failed the security handshake: result 1")});
  }
  {
    Stream s;
    s.Msg(hs, Version(3)).Tell(Answers(3)).Msg(hs, U32(2)).Msg(hs, challenge).Msg(hs, U32(1));
    cases.push_back(
        {"3.3 failed: no reason", s.Unread(after, "the VNC server failed the security handshake: result 1")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReads(c.s);
  }
}

TEST(RfbServerReader, StopsAtWhatItCannotReadAndCallsTheRestUnread) {
  const auto hs = RfbServerPart::Handshake;
  const auto fbu = RfbServerPart::FramebufferUpdate;
  // Well-formed messages, so a reader that wrongly went on, or found its feet again later, would
  // report them instead of calling them unread.
  const Bytes rest = Cat({kBell, Update({}), kBell});
  const std::string cannot = "cannot read the VNC server's stream: ";
  // The faulty rectangle comes second, after an empty Raw one, so the reader stops in the middle
  // of an update it had begun to read and that message stays open.
  const auto update = [](const Bytes& rect) { return Cat({B({0, 0}), U16(2), Rect(0, 0, 0), rect}); };
  struct Case {
    const char* name;
    Stream s;
  };
  std::vector<Case> cases;
  {
    Stream s;
    // The text is 12 bytes, the length of a version line, so the reader judges it exactly where
    // the unread bytes begin.
    cases.push_back(
        {"not RFB",
         s.Open(hs, Text("HTTP/1.1 400")).Unread(rest, cannot + "it does not begin with an RFB 3.x version")});
  }
  {
    Stream s;
    cases.push_back(
        {"RFB 4",
         s.Open(hs, Text("RFB 004.000\n")).Unread(rest, cannot + "it does not begin with an RFB 3.x version")});
  }
  {
    Stream s;
    // Type 2 was on offer as well; it is the viewer's choice of 19 that ends the reading. The
    // offer itself is still a complete message.
    s.Msg(hs, Version(8)).Tell(Answers(8)).Msg(hs, B({2, 19, 2})).Tell(Chooses(19));
    cases.push_back({"VeNCrypt chosen", s.Unread(Cat({B({0, 2}), rest}), cannot + "security type 19 (VeNCrypt)")});
  }
  {
    Stream s;
    s.Msg(hs, Version(3)).Tell(Answers(3)).Msg(hs, U32(16));
    cases.push_back({"3.3 Tight security", s.Unread(rest, cannot + "security type 16 (Tight)")});
  }
  {
    Stream s;
    // No choice is told after the offer, so the reader cannot know whether a challenge or a result
    // comes next and has to stop at the next byte.
    s.Msg(hs, Version(8)).Tell(Answers(8)).Msg(hs, B({1, 1}));
    cases.push_back({"no choice told",
                     s.Unread(Cat({U32(0), rest}), cannot + "it went on before the viewer chose a security type")});
  }
  cases.push_back({"message type 7", Session().Unread(Cat({B({7}), rest}), cannot + "server message type 7")});
  cases.push_back(
      {"a QEMU message",
       Session().Msg(RfbServerPart::Bell, kBell).Unread(Cat({B({255, 1}), rest}), cannot + "server message type 255")});
  cases.push_back({"encoding 17", Session().Open(fbu, update(Rect(4, 4, 17))).Unread(rest, cannot + "encoding 17")});
  // The upper four bits choose the compression: 8 is fill, 9 is JPEG and values below 8 are basic.
  // 10 is PNG, which only TightPNG has, and the lower bits just reset zlib streams.
  cases.push_back({"Tight control 0xa0", Session()
                                             .Open(fbu, update(Rect(4, 4, 7, B({0xA7}))))
                                             .Unread(rest, cannot + "encoding 7 with compression control 0xa7")});
  // TightPNG replaces basic compression with PNG, so 0x40, fine in plain Tight, cannot be read
  // here.
  cases.push_back(
      {"TightPNG with basic compression", Session()
                                              .Open(fbu, update(Rect(4, 4, -260, B({0x40}))))
                                              .Unread(rest, cannot + "encoding -260 with compression control 0x40")});
  // Bit 0x40 says that a filter byte follows. Filters 0 to 2 are copy, palette and gradient; 3 has
  // no known layout.
  cases.push_back(
      {"Tight filter 3",
       Session().Open(fbu, update(Rect(4, 4, 7, B({0x40, 3})))).Unread(rest, cannot + "encoding 7 with filter 3")});
  // Types 0 and 1 are the classic and alpha cursors, whose sizes are known; for another type the
  // body's length cannot be worked out.
  cases.push_back({"VMware cursor type 2", Session()
                                               .Open(fbu, update(Rect(4, 4, 0x574D5664, B({2, 0}))))
                                               .Unread(rest, cannot + "encoding 1464686180 with cursor type 2")});
  {
    Format f = k32Depth24.bytes;
    f[0] = 24;
    // the update already under way keeps the old format; the next one cannot be read
    Stream s = Session();
    s.Open(fbu, Cat({B({0, 0}), U16(2), Rect(1, 1, 0, Zeros(4))})).Tell(Sets(f)).More(Rect(1, 1, 0, Zeros(4))).Close();
    cases.push_back(
        {"24 bits per pixel", s.Unread(Cat({Update({Rect(1, 1, 0, Zeros(3))}), rest}), cannot + "24 bits per pixel")});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReads(c.s);
    // once stopped it stays so, whatever the viewer says
    RfbServerReader r;
    // Brings a fresh reader to its stop, as the ones inside ExpectReads are gone by now.
    Read(c.s, {}, r);
    r.ViewerVersion(8);
    r.ViewerSecurityType(1);
    r.ViewerPixelFormat(k32Depth24.bytes);
    const RfbServerPiece p = r.Next(Session().bytes);
    EXPECT_EQ(p.part, RfbServerPart::Unread);
    EXPECT_TRUE(r.Stopped());
    EXPECT_EQ(r.StopNote(), c.s.want.note);
  }
}

TEST(RfbServerReader, RectanglesAreSizedByTheViewersPixelFormat) {
  using Make = Bytes (*)(const PixelFormat&);
  const struct {
    const char* name;
    Make rect;
  } rects[] = {
      {"Raw", [](const PixelFormat& f) { return Rect(3, 2, 0, Zeros(6 * f.pixel)); }},
      {"Raw empty", [](const PixelFormat&) { return Rect(0, 7, 0); }},
      {"CopyRect", [](const PixelFormat&) { return Rect(30, 20, 1, Zeros(4)); }},
      {"RRE",
       [](const PixelFormat& f) {
         // A count, a background pixel, then a pixel and 8 bytes of position and size for each
         // subrectangle. At 4 bytes a pixel that is 4 + 4 + 2 * 12 = 32.
         return Rect(30, 20, 2, Cat({U32(2), Zeros(f.pixel + 2 * (f.pixel + 8))}));
       }},
      {"Hextile",
       [](const PixelFormat& f) {
         // 20x18 is four tiles: 16x16, 4x16, 16x2, 4x2
         return Rect(20, 18, 5,
                     Cat({B({1}), Zeros(256 * f.pixel),                          // raw
                          B({2 | 4 | 8}), Zeros(2 * f.pixel), B({2}), Zeros(4),  // colours, plain subrects
                          B({8 | 16}), B({3}), Zeros(3 * (f.pixel + 2)),         // coloured subrects
                          B({0})}));                                             // the colours as before
       }},
      {"Hextile raw bit wins",
       [](const PixelFormat& f) {
         // All five tile flags are set, yet only the 6 raw pixels follow: the raw bit makes the
         // others void.
         return Rect(3, 2, 5, Cat({B({0x1F}), Zeros(6 * f.pixel)}));
       }},
      {"Hextile empty", [](const PixelFormat&) { return Rect(16, 0, 5); }},
      {"Tight fill",
       [](const PixelFormat& f) {
         return Rect(30, 20, 7, Cat({B({0x80}), Zeros(f.tpixel)}));
       }},
      {"Tight JPEG",
       [](const PixelFormat&) {
         return Rect(30, 20, 7, Cat({B({0x90}), Compact(200), Zeros(200)}));
       }},
      {"Tight copy, 3 pixels",
       [](const PixelFormat& f) {
         // At 3 bytes a pixel this is 9 bytes, below 12, and so sent plain; with 4-byte Tight
         // pixels it is 12 and gets a length. The case of 4 pixels reaches 12 already at 3 bytes.
         return Rect(3, 1, 7, Cat({B({0x01}), TightData(3 * f.tpixel)}));
       }},
      {"Tight copy, 4 pixels",
       [](const PixelFormat& f) {
         return Rect(4, 1, 7, Cat({B({0x10}), TightData(4 * f.tpixel)}));
       }},
      {"Tight copy filter told",
       [](const PixelFormat& f) {
         return Rect(8, 8, 7, Cat({B({0x40}), B({0}), TightData(64 * f.tpixel, 300)}));
       }},
      {"Tight gradient",
       [](const PixelFormat& f) {
         return Rect(2, 2, 7, Cat({B({0x40}), B({2}), TightData(4 * f.tpixel)}));
       }},
      {"Tight two colours",
       [](const PixelFormat& f) {
         // The palette size is sent less one, so 1 means two colours. Pixels then take one bit and
         // rows fill whole bytes: 10 wide is 2 bytes, times 5 rows is 10, still plain.
         return Rect(10, 5, 7, Cat({B({0x40, 1, 1}), Zeros(2 * f.tpixel), TightData(10)}));  // rows of 2 bytes
       }},
      {"Tight two colours, 12 bytes",
       [](const PixelFormat& f) {
         // 9 wide also needs 2 bytes a row, and 6 rows make 12, the first size that is compressed.
         return Rect(9, 6, 7, Cat({B({0x40, 1, 1}), Zeros(2 * f.tpixel), TightData(12)}));
       }},
      {"Tight one colour",
       [](const PixelFormat& f) {
         return Rect(3, 3, 7, Cat({B({0x40, 1, 0}), Zeros(f.tpixel), TightData(3)}));
       }},
      {"Tight 200 colours",
       [](const PixelFormat& f) {
         // 199 means 200 colours, too many for one bit, so each of the 9 pixels takes an index
         // byte.
         return Rect(3, 3, 7, Cat({B({0x70, 1, 199}), Zeros(200 * f.tpixel), TightData(9)}));
       }},
      {"Tight three-byte length",
       [](const PixelFormat&) {
         return Rect(300, 300, 7, Cat({B({0x90}), Compact(4194303), Zeros(4194303)}));
       }},
      {"TightPNG fill",
       [](const PixelFormat& f) {
         return Rect(30, 20, -260, Cat({B({0x8F}), Zeros(f.tpixel)}));
       }},
      {"TightPNG PNG",
       [](const PixelFormat&) {
         return Rect(30, 20, -260, Cat({B({0xA0}), Compact(90), Zeros(90)}));
       }},
      {"TightPNG JPEG",
       [](const PixelFormat&) {
         return Rect(30, 20, -260, Cat({B({0x90}), Compact(2000), Zeros(2000)}));
       }},
      {"ZRLE",
       [](const PixelFormat&) {
         return Rect(30, 20, 16, Cat({U32(5), Zeros(5)}));
       }},
      {"Zlib",
       [](const PixelFormat&) {
         return Rect(30, 20, 6, Cat({U32(3), Zeros(3)}));
       }},
      // the pixels, then a mask of 2 bytes a row
      {"Cursor", [](const PixelFormat& f) { return Rect(9, 2, -239, Zeros(18 * f.pixel + 4)); }},
      // two colours, then a bitmap and a mask of 2 bytes a row
      {"XCursor", [](const PixelFormat&) { return Rect(9, 2, -240, Zeros(6 + 8)); }},
      {"XCursor empty", [](const PixelFormat&) { return Rect(0, 0, -240); }},
      {"VMware cursor classic",
       [](const PixelFormat& f) {
         return Rect(3, 2, 0x574D5664, Cat({B({0, 0}), Zeros(12 * f.pixel)}));  // an AND mask and an XOR mask
       }},
      {"VMware cursor alpha",
       [](const PixelFormat&) {
         // An alpha cursor has 4 bytes a pixel whatever the viewer's format: 3 * 2 * 4 = 24.
         return Rect(3, 2, 0x574D5664, Cat({B({1, 0}), Zeros(24)}));
       }},
      {"DesktopSize", [](const PixelFormat&) { return Rect(800, 600, -223); }},
      {"ExtendedDesktopSize",
       [](const PixelFormat&) {
         // The first byte counts the screens, three are padding, and each screen takes 16 bytes.
         return Rect(800, 600, -308, Cat({B({2, 0, 0, 0}), Zeros(32)}));
       }},
      {"DesktopName",
       [](const PixelFormat&) {
         return Rect(0, 0, -307, Cat({U32(3), Text("abc")}));
       }},
      {"QEMU extended key", [](const PixelFormat&) { return Rect(0, 0, -258); }},
      {"QEMU LED state", [](const PixelFormat&) { return Rect(0, 0, -261, B({4})); }},
      {"VMware LED state", [](const PixelFormat&) { return Rect(0, 0, 0x574D5668, U32(7)); }},
      {"Fence", [](const PixelFormat&) { return Rect(0, 0, -312); }},
      {"ContinuousUpdates", [](const PixelFormat&) { return Rect(0, 0, -313); }},
  };
  const PixelFormat* formats[] = {&k32Depth24, &k32Depth32, &k32Max1023, &k32ColourMap, &k16, &k8};
  for (const PixelFormat* f : formats) {
    SCOPED_TRACE(f->name);
    for (const auto& c : rects) {
      SCOPED_TRACE(c.name);
      const Bytes rect = c.rect(*f);
      // the rectangle alone, then after and before others, each update followed by another message
      Stream s = Session();
      // The viewer's format is told after the server init and before the first update, so it
      // replaces the server's 32-bit one for all rectangles here.
      s.Tell(Sets(f->bytes))
          .Msg(RfbServerPart::FramebufferUpdate, Update({rect}))
          .Msg(RfbServerPart::Bell, kBell)
          .Msg(RfbServerPart::FramebufferUpdate, Update({Rect(1, 1, 1, Zeros(4)), rect, rect, Rect(1, 1, -223)}))
          .Msg(RfbServerPart::FramebufferUpdate, Update({}));
      // Cutting at each byte would mean millions of passes over the 4 MB rectangle, so that one is
      // read whole only.
      if (rect.size() < 100000) {
        ExpectReads(s);
      } else {
        RfbServerReader r;
        EXPECT_EQ(Read(s, {}, r), s.want);
      }
    }
  }
}

TEST(RfbServerReader, LastRectEndsAnUpdateItsCountLeftOpen) {
  Stream s = Session();
  // The count of 0xFFFF leaves the number of rectangles open, and encoding -224 ends the update
  // early. A reader that went by the count alone would take the following update and the bell for
  // further rectangles.
  s.Msg(RfbServerPart::FramebufferUpdate,
        Cat({B({0, 0}), U16(0xFFFF), Rect(2, 2, 0, Zeros(16)), Rect(2, 2, 1, Zeros(4)), Rect(0, 0, -224)}))
      .Msg(RfbServerPart::FramebufferUpdate, Cat({B({0, 0}), U16(0xFFFF), Rect(0, 0, -224)}))
      .Msg(RfbServerPart::Bell, kBell);
  ExpectReads(s);
}

TEST(RfbServerReader, ASetPixelFormatSizesTheUpdatesThatBeginAfterIt) {
  // The same 2x2 Raw rectangle takes 16 bytes, then 4, then 8 as the format goes from 32 to 8 to
  // 16 bits. The 5x1 cursor has 5 pixel bytes and one mask byte.
  Stream s = Session();
  // told in the middle of an update: its rectangles keep 4 bytes a pixel
  s.Open(RfbServerPart::FramebufferUpdate, Cat({B({0, 0}), U16(2), Rect(2, 2, 0, Zeros(16))}))
      .Tell(Sets(k8.bytes))
      .More(Rect(2, 2, 0, Zeros(16)))
      .Close()
      .Msg(RfbServerPart::FramebufferUpdate, Update({Rect(2, 2, 0, Zeros(4)), Rect(5, 1, -239, Zeros(5 + 1))}))
      .Tell(Sets(k16.bytes))
      .Msg(RfbServerPart::ColourMap, Cat({B({1, 0}), U16(0), U16(2), Zeros(12)}))
      .Msg(RfbServerPart::FramebufferUpdate, Update({Rect(2, 2, 0, Zeros(8))}));
  ExpectReads(s);
}

TEST(RfbServerReader, OtherServerMessages) {
  Stream s = Session();
  // A colour map entry is three 16-bit values, so 3 entries take 18 bytes. A fence has flags and a
  // one-byte payload length after its padding. The empty forms of both must end with their heads.
  s.Msg(RfbServerPart::ColourMap, Cat({B({1, 0}), U16(16), U16(3), Zeros(18)}))
      .Msg(RfbServerPart::ColourMap, Cat({B({1, 0}), U16(0), U16(0)}))
      .Msg(RfbServerPart::Bell, kBell)
      .Msg(RfbServerPart::EndOfContinuousUpdates, B({150}))
      .Msg(RfbServerPart::Fence, Cat({B({248, 0, 0, 0}), U32(0x80000007), B({4}), Zeros(4)}))
      .Msg(RfbServerPart::Fence, Cat({B({248, 0, 0, 0}), U32(0), B({0})}))
      .Msg(RfbServerPart::CutText, Cat({B({3, 0, 0, 0}), U32(5), Text("hello")}))
      .Msg(RfbServerPart::Bell, kBell);
  ExpectReads(s);
}

TEST(RfbServerReader, CutTextLengthIsKnownFromItsHeadOnAndItsHeadIsAPieceOfItsOwn) {
  const struct {
    const char* name;
    std::uint32_t declared;
    // The declared length read as signed: a negative one marks the extended clipboard, and its
    // magnitude is the body's size, so 0xFFFFFFF9 is -7 and 7 bytes follow. 64 bits are needed
    // because the magnitude of INT32_MIN does not fit in 32 signed bits.
    std::int64_t length;
    std::size_t body;
  } cases[] = {
      {"text", 5, 5, 5},
      {"empty", 0, 0, 0},
      {"extended clipboard", 0xFFFFFFF9, -7, 7},
      {"extended clipboard's smallest", 0x80000001, -2147483647, 2147483647},
      {"largest", 0x7FFFFFFF, 2147483647, 2147483647},
      {"INT32_MIN", 0x80000000, -2147483648LL, 2147483648ULL},
  };
  const Bytes chunk(1 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes head = Cat({B({3, 0, 0, 0}), U32(c.declared)});
    RfbServerReader r;
    Read(Session(), {}, r);
    // the head byte by byte: no length until its eighth byte
    for (std::size_t i = 0; i < 7; ++i) {
      const RfbServerPiece p = r.Next({&head[i], 1});
      EXPECT_EQ(p.part, RfbServerPart::CutText);
      EXPECT_EQ(p.starts, i == 0);
      EXPECT_FALSE(r.CutTextLength());
    }
    // the last head byte with the body behind it: the piece ends with the head
    Bytes rest = Cat({B({head[7]}), Zeros(std::min<std::size_t>(c.body, 100)), kBell});
    // Although body bytes and a bell may lie behind it, the piece is the one head byte, so a
    // caller learns the length before any body is handed over. An empty text ends right there.
    RfbServerPiece p = r.Next(rest);
    EXPECT_EQ(p.size, 1U);
    EXPECT_EQ(p.ends, c.body == 0);
    EXPECT_EQ(r.CutTextLength(), c.length);
    std::size_t left = c.body;
    if (left > 0 && left <= 100) {
      // The body and the bell are offered together, and the piece must stop short of the bell.
      p = r.Next({rest.data() + 1, rest.size() - 1});
      EXPECT_EQ(p.size, c.body);
      EXPECT_TRUE(p.ends);
      left = 0;
    }
    // a long one in pieces of a MiB, each a piece whole
    while (left > 0) {
      // The zeros offered behind the head were not taken, so the full body is still due:
      // 2147483648 bytes are 2048 pieces of the one reused chunk.
      const std::size_t n = std::min(left, chunk.size());
      p = r.Next({chunk.data(), n});
      ASSERT_EQ(p.size, n);
      ASSERT_EQ(p.part, RfbServerPart::CutText);
      left -= n;
      ASSERT_EQ(p.ends, left == 0);
    }
    // The length outlasts the end of its message and goes away when the next one is read.
    EXPECT_EQ(r.CutTextLength(), c.length);
    p = r.Next(kBell);
    EXPECT_TRUE(p.starts && p.ends);
    EXPECT_EQ(p.part, RfbServerPart::Bell);
    EXPECT_FALSE(r.CutTextLength());
  }
}

TEST(RfbServerReader, HugeDeclaredLengthsAreSkippedInFullWithoutWrapping) {
  const auto fbu = RfbServerPart::FramebufferUpdate;
  const struct {
    const char* name;
    RfbServerPart part;
    // The update up to where the skipping starts; it must be taken as a single piece that leaves
    // the message open.
    Bytes head;
    // Bytes still due after the head. A cursor's mask rounds each row up to whole bytes, so 65535
    // pixels take 8192.
    std::uint64_t body;
  } cases[] = {
      // 32768 * 32768 * 4 is 2^32, which 32-bit arithmetic makes 0
      {"Raw 32768x32768", fbu, Cat({B({0, 0}), U16(1), Rect(32768, 32768, 0)}), 1ULL << 32},
      {"Raw 65535x65535", fbu, Cat({B({0, 0}), U16(1), Rect(65535, 65535, 0)}), 65535ULL * 65535 * 4},
      {"RRE of 2^32-1 subrectangles", fbu, Cat({B({0, 0}), U16(1), Rect(1, 1, 2, U32(0xFFFFFFFF))}),
       4 + 0xFFFFFFFFULL * 12},
      {"Cursor 65535x65535", fbu, Cat({B({0, 0}), U16(1), Rect(65535, 65535, -239)}),
       65535ULL * 65535 * 4 + 8192ULL * 65535},
      {"VMware cursor 65535x65535", fbu, Cat({B({0, 0}), U16(1), Rect(65535, 65535, 0x574D5664, B({0, 0}))}),
       2ULL * 65535 * 65535 * 4},
      {"ZRLE of 2^32-1 bytes", fbu, Cat({B({0, 0}), U16(1), Rect(1, 1, 16, U32(0xFFFFFFFF))}), 0xFFFFFFFFULL},
      {"65535 colour map entries", RfbServerPart::ColourMap, Cat({B({1, 0}), U16(0), U16(65535)}), 65535ULL * 6},
  };
  const Stream session = Session();
  const Bytes chunk(1 << 24, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RfbServerReader r;
    EXPECT_EQ(Read(session, {}, r), session.want);
    RfbServerPiece p = r.Next(c.head);
    ASSERT_EQ(p.size, c.head.size());
    ASSERT_TRUE(p.starts && !p.ends);
    std::uint64_t left = c.body;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      p = r.Next({chunk.data(), n});
      ASSERT_EQ(p.size, n);
      ASSERT_EQ(p.part, c.part);
      left -= n;
      // A length cut to 32 bits would end the message too early, or at once when it wraps to 0,
      // and fail here.
      ASSERT_EQ(p.ends, left == 0);
    }
    p = r.Next(kBell);
    EXPECT_TRUE(p.starts && p.ends);
    EXPECT_EQ(p.part, RfbServerPart::Bell);
  }
  // a server name of 2^32-1 bytes
  RfbServerReader r;
  // All news is told before the first byte, so the reader has to keep it until the handshake gets
  // to where it applies.
  for (Told t : session.told) Tell(r, t);
  const Bytes head = Cat({Version(8), B({1, 1}), U32(0)});
  std::size_t at = 0;
  while (at < head.size()) at += r.Next({head.data() + at, head.size() - at}).size;
  const Bytes init = Cat({U16(1), U16(1), Bytes(k8.bytes.begin(), k8.bytes.end()), U32(0xFFFFFFFF)});
  ASSERT_FALSE(r.Next(init).ends);
  // The size and format are known once the fixed part has been read, before the long name has
  // arrived.
  ASSERT_TRUE(r.Framebuffer());
  EXPECT_EQ(r.Framebuffer()->pixel_format, k8.bytes);
  for (std::uint64_t left = 0xFFFFFFFF; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // Reduced before the check, so that ends is compared with what is left after this piece.
    left -= n;
    ASSERT_EQ(r.Next({chunk.data(), n}).ends, left == 0);
  }
  // and the format it gave sizes Raw: one byte a pixel
  const Bytes update = Update({Rect(2, 2, 0, Zeros(4))});
  const RfbServerPiece p = r.Next(update);
  EXPECT_TRUE(p.starts && p.ends);
  EXPECT_EQ(p.size, update.size());
}

}  // namespace
}  // namespace tarn::relay
