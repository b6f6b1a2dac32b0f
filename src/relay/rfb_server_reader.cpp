/*
 * Follows the VNC server's byte stream from the version line through the security handshake and
 * ServerInit into the server's messages, finding where each one ends without decoding its pixels.
 * Next hands a message's first byte to Begin, which picks the first step; a step either gathers
 * bytes into head_ or skips a known number of them. When a step is whole, Complete reads head_ and
 * sets up the next step, ends the message or stops the reader. Sizes also depend on the viewer's
 * version, security choice and pixel format, so these must be told before the server bytes they
 * govern are read.
 */
#include "relay/rfb_server_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace tarn::relay {

namespace {

// Server message types (RFC 6143 and the registered extensions).
constexpr std::uint8_t kFramebufferUpdate = 0;
constexpr std::uint8_t kSetColourMapEntries = 1;
constexpr std::uint8_t kBell = 2;
constexpr std::uint8_t kServerCutText = 3;
constexpr std::uint8_t kEndOfContinuousUpdates = 150;
constexpr std::uint8_t kServerFence = 248;

// Rectangle encodings and the pseudo-encodings a server sends as rectangles.
constexpr std::int32_t kRaw = 0;
constexpr std::int32_t kCopyRect = 1;
constexpr std::int32_t kRre = 2;
constexpr std::int32_t kHextile = 5;
constexpr std::int32_t kZlib = 6;
constexpr std::int32_t kTight = 7;
constexpr std::int32_t kZrle = 16;
constexpr std::int32_t kTightPng = -260;
constexpr std::int32_t kDesktopSize = -223;
constexpr std::int32_t kLastRect = -224;
constexpr std::int32_t kCursor = -239;
constexpr std::int32_t kXCursor = -240;
constexpr std::int32_t kQemuPointerMotionChange = -257;
constexpr std::int32_t kQemuExtendedKeyEvent = -258;
constexpr std::int32_t kQemuLedState = -261;
constexpr std::int32_t kDesktopName = -307;
constexpr std::int32_t kExtendedDesktopSize = -308;
constexpr std::int32_t kFence = -312;
constexpr std::int32_t kContinuousUpdates = -313;
constexpr std::int32_t kExtendedMouseButtons = -316;
constexpr std::int32_t kVmwareCursor = 0x574D5664;
constexpr std::int32_t kVmwareLedState = 0x574D5668;
constexpr std::int32_t kExtendedClipboard = -1063131698;

constexpr std::uint32_t kSecurityInvalid = 0;
constexpr std::uint32_t kSecurityNone = 1;
constexpr std::uint32_t kSecurityVncAuth = 2;
constexpr std::uint64_t kChallengeSize = 16;
constexpr std::uint8_t kVersionSize = 12;
constexpr std::uint8_t kServerInitHead = 24;
constexpr std::uint8_t kRectHead = 12;

// Hextile's subencoding bits.
constexpr std::uint8_t kTileRaw = 1;
constexpr std::uint8_t kTileBackground = 2;
constexpr std::uint8_t kTileForeground = 4;
constexpr std::uint8_t kTileSubrects = 8;
constexpr std::uint8_t kTileColouredSubrects = 16;
constexpr std::uint32_t kTileSize = 16;

// Tight's compression control (upper half of the byte) and filters.
constexpr std::uint8_t kTightFill = 8;
constexpr std::uint8_t kTightJpeg = 9;
constexpr std::uint8_t kTightPngData = 10;
// Tested against the whole control byte, unlike the three kinds above, which are compared with its
// upper half.
constexpr std::uint8_t kTightExplicitFilter = 0x40;
constexpr std::uint8_t kTightCopy = 0;
constexpr std::uint8_t kTightPaletteFilter = 1;
constexpr std::uint8_t kTightGradient = 2;
// data shorter than this is sent as it is, without a length
constexpr std::uint64_t kTightMinToCompress = 12;

std::uint32_t Be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// "RFB 003.008\n" as the minor version the handshake has (3, 7 or 8); 0 when it is no 3.x version.
std::uint8_t ReadVersion(const std::uint8_t* v) {
  // Reads three digits from an offset, or gives -1 when one of them is no digit; "008" gives 8.
  const auto digits = [v](int from) {
    int n = 0;
    for (int i = from; i < from + 3; ++i) {
      if (v[i] < '0' || v[i] > '9') return -1;
      n = n * 10 + (v[i] - '0');
    }
    return n;
  };
  if (std::memcmp(v, "RFB ", 4) != 0 || v[7] != '.' || v[11] != '\n' || digits(4) != 3) return 0;
  const int minor = digits(8);
  if (minor < 0) return 0;
  // RFC 6143: a version it does not know is read as 3.3
  return minor >= 8 ? 8 : minor == 7 ? 7 : 3;
}

std::string SecurityName(std::int64_t type) {
  switch (type) {
    case 16:
      return " (Tight)";
    case 18:
      return " (TLS)";
    case 19:
      return " (VeNCrypt)";
    default:
      return {};
  }
}

}  // namespace

// Rounds to a handshake that exists: 9 becomes 8, and 5 becomes 3. Until this is called
// viewer_minor_ is 0, which Begin takes as not told.
void RfbServerReader::ViewerVersion(int minor) { viewer_minor_ = minor >= 8 ? 8 : minor == 7 ? 7 : 3; }

// Changes format_ alone: an update already under way keeps the pixel_ and tpixel_ it began with. A
// format told before ServerInit is read is lost, because ServerInit sets format_ too.
void RfbServerReader::ViewerPixelFormat(std::span<const std::uint8_t, 16> format) {
  std::copy(format.begin(), format.end(), format_.begin());
}

std::optional<RfbFramebuffer> RfbServerReader::Framebuffer() const { return framebuffer_; }

// Filling restarts at head_[0], so whatever a later step needs from the previous head must be
// copied to a field before this call.
void RfbServerReader::Gather(Step step, std::uint8_t need) {
  step_ = step;
  need_ = need;
  have_ = 0;
}

// Zeroing need_ is what makes Next skip instead of gather. A length of 0 is fine: Next completes
// such a step at once, without waiting for a byte.
void RfbServerReader::Skip(Step step, std::uint64_t bytes) {
  step_ = step;
  need_ = 0;
  have_ = 0;
  skip_ = bytes;
}

// Closes the current message. `next` is the step at which Begin takes up the following byte, which
// is why the handshake has separate start steps.
void RfbServerReader::End(Step next) {
  inside_ = false;
  split_ = false;
  step_ = next;
  need_ = 0;
  have_ = 0;
  skip_ = 0;
}

// Leaves inside_ as it is: called alone it marks a message cut short, while after End the message
// still counts as ended.
void RfbServerReader::StopAt(Stop why, std::int64_t what) {
  step_ = Step::Stopped;
  stop_ = why;
  stop_what_ = what;
}

std::string RfbServerReader::StopNote() const {
  // The state decides, not stop_: for a refusal or a failed result stop_ is set while the server's
  // reason text is still being read.
  if (!Stopped()) return {};
  constexpr std::string_view kCannot = "cannot read the VNC server's stream: ";
  switch (stop_) {
    case Stop::None:
      return {};
    case Stop::Version:
      return fmt::format("{}it does not begin with an RFB 3.x version", kCannot);
    case Stop::SecurityType:
      return fmt::format("{}security type {}{}", kCannot, stop_what_, SecurityName(stop_what_));
    case Stop::NoSecurityChoice:
      return fmt::format("{}it went on before the viewer chose a security type", kCannot);
    case Stop::Refused:
      return "the VNC server refused the connection";
    case Stop::Failed:
      return fmt::format("the VNC server failed the security handshake: result {}", stop_what_);
    case Stop::Message:
      return fmt::format("{}server message type {}", kCannot, stop_what_);
    case Stop::BitsPerPixel:
      return fmt::format("{}{} bits per pixel", kCannot, stop_what_);
    case Stop::Encoding:
      return fmt::format("{}encoding {}", kCannot, stop_what_);
    case Stop::CompressionControl:
      return fmt::format("{}encoding {} with compression control {:#04x}", kCannot, encoding_, stop_what_);
    case Stop::Filter:
      return fmt::format("{}encoding {} with filter {}", kCannot, encoding_, stop_what_);
    case Stop::CursorType:
      return fmt::format("{}encoding {} with cursor type {}", kCannot, encoding_, stop_what_);
  }
  return {};
}

// Only looks at the first byte; the step it sets up takes that byte again from the start. `first`
// matters for server messages alone, as the handshake steps follow from step_.
void RfbServerReader::Begin(std::uint8_t first) {
  inside_ = true;
  // The length belongs to one cut text, so it lasts until the next message or handshake step
  // begins.
  cut_length_.reset();
  switch (step_) {
    case Step::Version:
      part_ = RfbServerPart::Handshake;
      Gather(Step::Version, kVersionSize);
      return;
    case Step::SecurityStart:
      part_ = RfbServerPart::Handshake;
      // The lower of the two versions rules: a 3.8 server with a 3.7 viewer speaks 3.7. Without
      // word from the viewer, the server's version is taken.
      minor_ = viewer_minor_ == 0 ? server_minor_ : std::min(server_minor_, viewer_minor_);
      // In 3.3 the server names one security type in four bytes; later versions send a count and
      // then a list of one-byte types.
      if (minor_ == 3) {
        Gather(Step::SecurityType33, 4);
      } else {
        Gather(Step::SecurityCount, 1);
      }
      return;
    case Step::SecurityChosen:
      // the viewer's choice was told before its byte went to the server, so before this answer
      if (!viewer_security_) {
        StopAt(Stop::NoSecurityChoice, 0);
      } else if (*viewer_security_ == kSecurityVncAuth) {
        part_ = RfbServerPart::Handshake;
        Skip(Step::Challenge, kChallengeSize);
      } else if (*viewer_security_ != kSecurityNone) {
        StopAt(Stop::SecurityType, *viewer_security_);
      } else if (minor_ == 8) {
        part_ = RfbServerPart::Handshake;
        Gather(Step::SecurityResult, 4);
      } else {
        // 3.7 sends no security result for None
        part_ = RfbServerPart::ServerInit;
        Gather(Step::InitHead, kServerInitHead);
      }
      return;
    case Step::ChallengeStart:
      part_ = RfbServerPart::Handshake;
      Skip(Step::Challenge, kChallengeSize);
      return;
    case Step::ResultStart:
      part_ = RfbServerPart::Handshake;
      Gather(Step::SecurityResult, 4);
      return;
    case Step::InitStart:
      part_ = RfbServerPart::ServerInit;
      Gather(Step::InitHead, kServerInitHead);
      return;
    case Step::MessageStart:
      break;
    default:
      return;
  }
  switch (first) {
    case kFramebufferUpdate: {
      // a SetPixelFormat takes effect from the first update the server begins after it
      const std::uint8_t bits = format_[0];
      if (bits != 8 && bits != 16 && bits != 32) {
        StopAt(Stop::BitsPerPixel, bits);
        return;
      }
      pixel_ = bits / 8;
      const bool true_colour = format_[3] != 0;
      const bool max_255 = Be16(&format_[4]) == 255 && Be16(&format_[6]) == 255 && Be16(&format_[8]) == 255;
      // Tight drops the unused byte of a 32-bit pixel when the depth is 24 and each colour goes up
      // to 255. A row of 100 such pixels is then 300 bytes instead of 400.
      tpixel_ = bits == 32 && format_[1] == 24 && true_colour && max_255 ? 3 : pixel_;
      part_ = RfbServerPart::FramebufferUpdate;
      Gather(Step::UpdateHead, 4);
      return;
    }
    case kSetColourMapEntries:
      part_ = RfbServerPart::ColourMap;
      Gather(Step::ColourMapHead, 6);
      return;
    case kBell:
      part_ = RfbServerPart::Bell;
      Gather(Step::TypeOnly, 1);
      return;
    case kServerCutText:
      part_ = RfbServerPart::CutText;
      Gather(Step::CutTextHead, 8);
      return;
    case kEndOfContinuousUpdates:
      part_ = RfbServerPart::EndOfContinuousUpdates;
      Gather(Step::TypeOnly, 1);
      return;
    case kServerFence:
      part_ = RfbServerPart::Fence;
      Gather(Step::FenceHead, 9);
      return;
    default:
      StopAt(Stop::Message, first);
      return;
  }
}

void RfbServerReader::RectDone() {
  // The count must be above zero here, or it would wrap; Complete ends an update of zero
  // rectangles before any rectangle head is gathered.
  if (--rects_left_ == 0) {
    End(Step::MessageStart);
  } else {
    Gather(Step::RectHead, kRectHead);
  }
}

// Tiles run left to right and then down. tile_y_ is at or past the height only after the last row,
// and that closes the rectangle.
void RfbServerReader::NextTile() {
  if (tile_y_ >= height_) {
    RectDone();
  } else {
    Gather(Step::TileHead, 1);
  }
}

// Works out the size before compression, which decides whether a length field follows. With a
// two-colour palette a row of 10 pixels is 2 bytes: 5 rows make 10 bytes, sent plain, while 6 rows
// make 12 and carry a length.
void RfbServerReader::TightData() {
  std::uint64_t row = std::uint64_t{width_} * tpixel_;
  // colours_ is 0 without a palette. Up to two colours take one bit a pixel, padded to whole bytes
  // for each row; more colours take one byte a pixel.
  if (colours_ > 0) row = colours_ <= 2 ? (std::uint64_t{width_} + 7) / 8 : width_;
  const std::uint64_t size = row * height_;
  if (size < kTightMinToCompress) {
    Skip(Step::RectBody, size);
  } else {
    Gather(Step::TightLength, 1);
  }
}

// Holds every encoding that RectHeadRead has a case for, plus some that never need one there: the
// extended clipboard and the hint ranges. Keep the two in step, or an encoding is called known and
// then stops the reader when its rectangle comes.
bool RfbServerReader::Knows(std::int32_t encoding) {
  switch (encoding) {
    case kRaw:
    case kCopyRect:
    case kRre:
    case kHextile:
    case kZlib:
    case kZrle:
    case kDesktopName:
    case kTight:
    case kTightPng:
    case kCursor:
    case kXCursor:
    case kVmwareCursor:
    case kQemuLedState:
    case kVmwareLedState:
    case kExtendedDesktopSize:
    case kLastRect:
    case kDesktopSize:
    case kQemuPointerMotionChange:
    case kQemuExtendedKeyEvent:
    case kFence:
    case kContinuousUpdates:
    case kExtendedMouseButtons:
    // the extended clipboard's messages are cut texts of negative length
    case kExtendedClipboard:
      return true;
    default:
      break;
  }
  // Both ends of a range belong to it, so -32 to -23 covers ten quality levels.
  constexpr std::pair<std::int32_t, std::int32_t> kHints[] = {
      {-32, -23},    // JPEG quality
      {-256, -247},  // compression level
      {-512, -412},  // fine JPEG quality
      {-768, -763},  // JPEG subsampling
  };
  for (const auto& [low, high] : kHints)
    if (encoding >= low && encoding <= high) return true;
  return false;
}

// The head holds x, y, width, height and encoding; x and y do not affect the size and are not
// read.
void RfbServerReader::RectHeadRead() {
  width_ = Be16(&head_[4]);
  height_ = Be16(&head_[6]);
  encoding_ = static_cast<std::int32_t>(Be32(&head_[8]));
  // u16 * u16 * 4 and the like fit easily in 64 bits
  const std::uint64_t area = std::uint64_t{width_} * height_;
  // One bit a pixel with each row padded to whole bytes: a cursor 17 wide and 10 high has a mask
  // of 30 bytes.
  const std::uint64_t mask = (std::uint64_t{width_} + 7) / 8 * height_;
  switch (encoding_) {
    case kRaw:
      Skip(Step::RectBody, area * pixel_);
      return;
    case kCopyRect:
      // The body is just the source position, two 16-bit numbers.
      Skip(Step::RectBody, 4);
      return;
    case kRre:
      Gather(Step::RreHead, 4);
      return;
    case kHextile:
      tile_x_ = 0;
      tile_y_ = 0;
      // An empty rectangle has no tiles; gathering a tile head for it would swallow the first byte
      // of what follows.
      if (area == 0) {
        RectDone();
      } else {
        NextTile();
      }
      return;
    case kZlib:
    case kZrle:
    case kDesktopName:
      Gather(Step::DataLength, 4);
      return;
    case kTight:
    case kTightPng:
      // Clears the palette size of an earlier rectangle; otherwise TightData would measure this
      // one as palette indexes.
      colours_ = 0;
      Gather(Step::TightControl, 1);
      return;
    case kCursor:
      Skip(Step::RectBody, area * pixel_ + mask);
      return;
    case kXCursor:
      // two colours, then the bitmap and the mask; nothing for an empty cursor
      Skip(Step::RectBody, area == 0 ? 0 : 6 + 2 * mask);
      return;
    case kVmwareCursor:
      Gather(Step::VmwareCursorHead, 2);
      return;
    case kQemuLedState:
      Skip(Step::RectBody, 1);
      return;
    case kVmwareLedState:
      Skip(Step::RectBody, 4);
      return;
    case kExtendedDesktopSize:
      Gather(Step::ScreensHead, 4);
      return;
    case kLastRect:
      // Ends the update whatever rects_left_ says, since a server that sends this marker need not
      // know the count beforehand.
      End(Step::MessageStart);
      return;
    case kDesktopSize:
    case kQemuPointerMotionChange:
    case kQemuExtendedKeyEvent:
    case kFence:
    case kContinuousUpdates:
    case kExtendedMouseButtons:
      // These carry all they have to say in the rectangle head, so no body follows.
      RectDone();
      return;
    default:
      StopAt(Stop::Encoding, encoding_);
      return;
  }
}

// Called by Next once the current step has all its bytes. Every step handled here has to set up
// another, ask for more bytes, end the message or stop, because Next repeats the call for as long
// as nothing is pending.
void RfbServerReader::Complete() {
  switch (step_) {
    case Step::Version:
      server_minor_ = ReadVersion(head_.data());
      if (server_minor_ == 0) {
        StopAt(Stop::Version, 0);
      } else {
        End(Step::SecurityStart);
      }
      return;
    case Step::SecurityType33: {
      const std::uint32_t type = Be32(head_.data());
      if (type == kSecurityInvalid) {
        // The reader does not stop yet: the reason's length and text still belong to the
        // handshake, and the Reason step stops it with the stop_ stored here.
        stop_ = Stop::Refused;
        Gather(Step::ReasonLength, 4);
      } else if (type == kSecurityNone) {
        End(Step::InitStart);
      } else if (type == kSecurityVncAuth) {
        End(Step::ChallengeStart);
      } else {
        // End comes first so that Next reports these bytes as a finished handshake step; StopAt
        // then keeps the reader from going on.
        End(Step::Stopped);
        StopAt(Stop::SecurityType, type);
      }
      return;
    }
    case Step::SecurityCount:
      if (head_[0] == 0) {
        stop_ = Stop::Refused;
        Gather(Step::ReasonLength, 4);
      } else {
        Skip(Step::SecurityTypes, head_[0]);
      }
      return;
    case Step::SecurityTypes:
      // The server now waits for the viewer, so the next byte is its answer to the choice and
      // Begin must know that choice.
      End(Step::SecurityChosen);
      return;
    case Step::Challenge:
      End(Step::ResultStart);
      return;
    case Step::SecurityResult: {
      const std::uint32_t result = Be32(head_.data());
      if (result == 0) {
        End(Step::InitStart);
      } else if (minor_ == 8) {
        // only 3.8 says why
        stop_ = Stop::Failed;
        stop_what_ = result;
        Gather(Step::ReasonLength, 4);
      } else {
        End(Step::Stopped);
        StopAt(Stop::Failed, result);
      }
      return;
    }
    case Step::ReasonLength:
      Skip(Step::Reason, Be32(head_.data()));
      return;
    case Step::Reason:
      End(Step::Stopped);
      StopAt(stop_, stop_what_);
      return;
    case Step::InitHead: {
      // The 24 bytes are width, height, the 16-byte pixel format and the length of the desktop
      // name, which is skipped as the body.
      RfbFramebuffer fb{static_cast<std::uint16_t>(Be16(&head_[0])), static_cast<std::uint16_t>(Be16(&head_[2])), {}};
      std::copy_n(&head_[4], fb.pixel_format.size(), fb.pixel_format.begin());
      framebuffer_ = fb;
      format_ = fb.pixel_format;
      Skip(Step::Body, Be32(&head_[20]));
      return;
    }
    case Step::TypeOnly:
    case Step::Body:
      End(Step::MessageStart);
      return;
    case Step::UpdateHead:
      rects_left_ = static_cast<std::uint16_t>(Be16(&head_[2]));
      if (rects_left_ == 0) {
        End(Step::MessageStart);
      } else {
        Gather(Step::RectHead, kRectHead);
      }
      return;
    case Step::ColourMapHead:
      // Each entry is three 16-bit colour values: 256 entries take 1536 bytes.
      Skip(Step::Body, 6 * std::uint64_t{Be16(&head_[4])});
      return;
    case Step::CutTextHead: {
      const auto length = static_cast<std::int32_t>(Be32(&head_[4]));
      cut_length_ = length;
      // the extended clipboard's negative length: its size is the magnitude
      Skip(Step::Body, static_cast<std::uint64_t>(length < 0 ? -std::int64_t{length} : std::int64_t{length}));
      // Makes Next return right after the head, with cut_length_ set, before any text is passed.
      // For an empty text End clears it again and the message comes out whole.
      split_ = true;
      return;
    }
    case Step::FenceHead:
      Skip(Step::Body, head_[8]);
      return;
    case Step::RectHead:
      RectHeadRead();
      return;
    case Step::RectBody:
      RectDone();
      return;
    case Step::RreHead:
      // A background pixel, then for each subrectangle its own pixel and 8 bytes of position and
      // size: 10 of them at 4 bytes a pixel make 124 bytes.
      Skip(Step::RectBody, pixel_ + std::uint64_t{Be32(head_.data())} * (pixel_ + 8U));
      return;
    case Step::DataLength:
      Skip(Step::RectBody, Be32(head_.data()));
      return;
    case Step::ScreensHead:
      Skip(Step::RectBody, 16 * std::uint64_t{head_[0]});
      return;
    case Step::VmwareCursorHead:
      if (head_[0] == 0) {
        // the AND mask, then the XOR mask, each a pixel per cursor pixel
        Skip(Step::RectBody, 2 * std::uint64_t{width_} * height_ * pixel_);
      } else if (head_[0] == 1) {
        // This kind has 4 bytes a pixel whatever the session's pixel format is.
        Skip(Step::RectBody, 4 * std::uint64_t{width_} * height_);
      } else {
        StopAt(Stop::CursorType, head_[0]);
      }
      return;
    case Step::TileHead: {
      const std::uint8_t sub = head_[0];
      // Tiles at the right and bottom edges are cut to what is left: in a rectangle 20 wide, the
      // second tile is 4 wide.
      const std::uint64_t tile =
          std::uint64_t{std::min(kTileSize, width_ - tile_x_)} * std::min(kTileSize, height_ - tile_y_);
      // This step can complete twice, first with the subencoding byte alone and then with the
      // colours and count; have_ tells the passes apart. The raw bit overrules the other bits.
      if (have_ == 1 && (sub & kTileRaw) != 0) {
        Skip(Step::TileBody, tile * pixel_);
        return;
      }
      if (have_ == 1) {
        // the background and foreground colours, then the subrectangle count, gathered on
        const int more = ((sub & kTileBackground) != 0 ? pixel_ : 0) + ((sub & kTileForeground) != 0 ? pixel_ : 0) +
                         ((sub & kTileSubrects) != 0 ? 1 : 0);
        if (more > 0) {
          // Raises need_ without touching have_, so the bytes join the ones already in head_. Both
          // colours and a count at 4 bytes a pixel give 1 + 9 = 10.
          need_ = static_cast<std::uint8_t>(1 + more);
          return;
        }
      }
      if ((sub & kTileSubrects) != 0) {
        // Position and size take one byte each, and a coloured subrectangle has its own pixel
        // before them: 6 bytes at 4 bytes a pixel. The count is the last byte gathered.
        const std::uint64_t each = (sub & kTileColouredSubrects) != 0 ? pixel_ + 2U : 2U;
        Skip(Step::TileBody, head_[have_ - 1] * each);
        return;
      }
      // Without subrectangles the tile has no body, so it moves on as a finished one does.
      [[fallthrough]];
    }
    case Step::TileBody:
      tile_x_ += kTileSize;
      if (tile_x_ >= width_) {
        tile_x_ = 0;
        tile_y_ += kTileSize;
      }
      NextTile();
      return;
    case Step::TightControl: {
      const std::uint8_t control = head_[0];
      // The lower half only tells the decoder which compression streams to reset, so it does not
      // change the size.
      const std::uint8_t kind = control >> 4;
      if (kind == kTightFill) {
        Skip(Step::RectBody, tpixel_);
      } else if (kind == kTightJpeg || (kind == kTightPngData && encoding_ == kTightPng)) {
        Gather(Step::TightLength, 1);
      } else if (kind > 7 || encoding_ == kTightPng) {
        StopAt(Stop::CompressionControl, control);
      } else if ((control & kTightExplicitFilter) != 0) {
        Gather(Step::TightFilter, 1);
      } else {
        TightData();
      }
      return;
    }
    case Step::TightFilter:
      if (head_[0] == kTightPaletteFilter) {
        Gather(Step::TightPaletteSize, 1);
      } else if (head_[0] == kTightCopy || head_[0] == kTightGradient) {
        // Neither filter changes the data's size, so colours_ stays 0 and full pixels are counted.
        TightData();
      } else {
        StopAt(Stop::Filter, head_[0]);
      }
      return;
    case Step::TightPaletteSize:
      // The byte holds the number of colours less one: 255 means 256, which no longer fits in a
      // byte.
      colours_ = static_cast<std::uint16_t>(head_[0] + 1);
      Skip(Step::TightPalette, std::uint64_t{colours_} * tpixel_);
      return;
    case Step::TightPalette:
      TightData();
      return;
    case Step::TightLength: {
      // 7 bits a byte, low first; a set top bit says another byte follows, the third has 8
      const std::uint8_t last = head_[have_ - 1];
      if ((last & 0x80) != 0 && have_ < 3) {
        need_ = static_cast<std::uint8_t>(have_ + 1);
        return;
      }
      std::uint64_t length = head_[0] & 0x7FU;
      if (have_ > 1) length |= std::uint64_t{head_[1] & 0x7FU} << 7;
      if (have_ > 2) length |= std::uint64_t{head_[2]} << 14;
      Skip(Step::RectBody, length);
      return;
    }
    default:
      return;
  }
}

// Returns at most one message's bytes at a time, so the caller has to come back with the rest.
// Steps are completed before the check for the end of the input, so a message that ends with the
// last byte is reported as ended in this call and not the next.
RfbServerPiece RfbServerReader::Next(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return {0, RfbServerPart::Unread, false, false};
  if (Stopped()) return {n, RfbServerPart::Unread, false, false};
  const bool starts = !inside_;
  if (starts) {
    Begin(bytes[0]);
    // what stopped it was the message's first byte, which no message holds
    if (Stopped()) return {n, RfbServerPart::Unread, false, false};
  }
  std::size_t i = 0;
  while (true) {
    while (inside_ && !Stopped() && Pending() == 0) Complete();
    if (!inside_) return {i, part_, starts, true};
    // The bytes up to here are still reported under the message they came with; from the next call
    // on everything is Unread.
    if (Stopped()) return {i, part_, starts, false};
    if (split_) {
      split_ = false;
      return {i, part_, starts, false};
    }
    if (i == n) return {n, part_, starts, false};
    if (need_ > 0) {
      const std::size_t take = std::min<std::size_t>(need_ - have_, n - i);
      std::memcpy(&head_[have_], &bytes[i], take);
      have_ = static_cast<std::uint8_t>(have_ + take);
      i += take;
    } else {
      // Compared in 64 bits first, since a declared size can exceed what size_t holds on a 32-bit
      // build.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
      skip_ -= take;
      i += take;
    }
  }
}

}  // namespace tarn::relay
