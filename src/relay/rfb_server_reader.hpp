// Reads the VNC-server-to-viewer byte stream as the remote framebuffer
// protocol, as it passes, and cuts it into pieces that each belong to one
// handshake step or server message, so that a recorder knows where the server
// init and each message begin and end, and a filter can find the server's
// clipboard. I/O-free: it looks at the bytes it is shown and keeps only counts
// and the few header bytes that give a length, never the bytes themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarn::relay {

enum class RfbServerPart : std::uint8_t {
  Handshake,  // the version, the security types, the challenge, the security result
  ServerInit,
  FramebufferUpdate,
  ColourMap,
  Bell,
  CutText,
  EndOfContinuousUpdates,
  Fence,
  Unread,  // after the reader stopped: no message, nothing starts or ends
};

// A stretch of the stream inside one message; `starts` when it holds the
// message's first byte, `ends` when it holds its last.
struct RfbServerPiece {
  std::size_t size;
  RfbServerPart part;
  bool starts;
  bool ends;
};

// The framebuffer as the server init describes it.
struct RfbFramebuffer {
  std::uint16_t width;
  std::uint16_t height;
  std::array<std::uint8_t, 16> pixel_format;
};

class RfbServerReader {
 public:
  // Where the server's stream starts: its version, or (when the gateway has
  // logged in to the server itself) its init message.
  enum class From : std::uint8_t { kVersion, kServerInit };
  explicit RfbServerReader(From from = From::kVersion)
      : step_(from == From::kServerInit ? Step::InitStart : Step::Version) {}

  // The next stretch of `bytes` that belongs to one message or handshake step:
  // a non-empty prefix of them. Call again with the rest until none is left;
  // a message may span many calls. An empty span gives an empty Unread piece.
  RfbServerPiece Next(std::span<const std::uint8_t> bytes);

  // What the viewer sent, told before its bytes reach the server: the server's
  // answers depend on them. The minor version the viewer answered (3, 7 or 8):
  // the handshake follows the lower of it and the server's.
  void ViewerVersion(int minor);
  // The security type the viewer chose (3.7 and 3.8).
  void ViewerSecurityType(std::uint8_t type) { viewer_security_ = type; }
  // A SetPixelFormat's 16 format bytes: the framebuffer updates the server
  // begins after it are sized by them.
  void ViewerPixelFormat(std::span<const std::uint8_t, 16> format);

  // Whether the reader has met what it cannot follow, or the handshake ended
  // the session, and stopped reading.
  bool Stopped() const { return step_ == Step::Stopped; }
  // Why it stopped, for the close line and the recording; empty while it reads.
  std::string StopNote() const;

  // The declared length of the cut-text message being read (negative for the
  // extended clipboard, whose |length| bytes follow), from the piece that
  // completes its 8-byte head until the next message begins. That head ends a
  // piece of its own, so the length is known before any of the text.
  std::optional<std::int64_t> CutTextLength() const { return cut_length_; }

  // Whether a viewer may ask for `encoding` when this reader must follow the
  // server: the encodings it can delimit, and the hints the server answers
  // with nothing of its own (quality and compression levels).
  static bool Knows(std::int32_t encoding);

  // The framebuffer as the server init gave it, once its 24-byte head is read.
  std::optional<RfbFramebuffer> Framebuffer() const;

 private:
  // What the reader waits for: a step that gathers `need_` head bytes, or one
  // that steps over `skip_` bytes. The steps marked "edge" begin a message and
  // are chosen when its first byte arrives.
  enum class Step : std::uint8_t {
    Version,           // edge
    SecurityStart,     // edge: 3.3's type or 3.7/3.8's list, by the lower version
    SecurityType33,    // u32
    SecurityCount,     // u8
    SecurityTypes,     // skip: the list
    SecurityChosen,    // edge: by the viewer's choice
    ChallengeStart,    // edge
    Challenge,         // skip 16
    ResultStart,       // edge
    SecurityResult,    // u32
    ReasonLength,      // u32
    Reason,            // skip, then stop
    InitStart,         // edge
    InitHead,          // 24 bytes
    MessageStart,      // edge: by the message type
    TypeOnly,          // a message that is its type byte alone
    UpdateHead,        // 4 bytes: type, padding, rectangle count
    ColourMapHead,     // 6 bytes
    CutTextHead,       // 8 bytes
    FenceHead,         // 9 bytes
    Body,              // skip: the rest of a message
    RectHead,          // 12 bytes
    RectBody,          // skip: the rest of a rectangle
    RreHead,           // u32 subrectangle count
    DataLength,        // u32 length of the data that follows
    ScreensHead,       // u8 screen count, 3 padding
    VmwareCursorHead,  // u8 cursor type, padding
    TileHead,          // Hextile: the subencoding, then its colours and count
    TileBody,          // skip
    TightControl,      // u8
    TightFilter,       // u8
    TightPaletteSize,  // u8
    TightPalette,      // skip
    TightLength,       // the compact length: 1 to 3 bytes
    Stopped,
  };
  enum class Stop : std::uint8_t {
    None,
    Version,
    SecurityType,
    NoSecurityChoice,
    Refused,
    Failed,
    Message,
    BitsPerPixel,
    Encoding,
    CompressionControl,
    Filter,
    CursorType,
  };

  void Gather(Step step, std::uint8_t need);
  void Skip(Step step, std::uint64_t bytes);
  void End(Step next);
  void StopAt(Stop why, std::int64_t what);
  // Chooses the message that `first` begins; may stop the reader instead.
  void Begin(std::uint8_t first);
  // Called when the current step has all its bytes: picks the next step.
  void Complete();
  void RectHeadRead();
  void RectDone();
  void NextTile();
  void TightData();
  std::uint64_t Pending() const { return need_ > 0 ? need_ - have_ : skip_; }

  Step step_ = Step::Version;
  RfbServerPart part_ = RfbServerPart::Handshake;
  bool inside_ = false;  // between a message's first and last byte
  bool split_ = false;   // the current piece ends here, inside its message
  std::uint8_t need_ = 0;
  std::uint8_t have_ = 0;
  std::uint64_t skip_ = 0;
  std::array<std::uint8_t, 24> head_{};

  std::uint8_t server_minor_ = 0;
  std::uint8_t viewer_minor_ = 0;  // 0 until the viewer answers
  std::uint8_t minor_ = 0;         // the version the handshake follows
  std::optional<std::uint8_t> viewer_security_;

  std::optional<RfbFramebuffer> framebuffer_;
  std::array<std::uint8_t, 16> format_{};  // the format the next update will have

  // The framebuffer update being read.
  std::uint8_t pixel_ = 0;   // bytes per pixel
  std::uint8_t tpixel_ = 0;  // bytes per Tight pixel
  std::uint16_t rects_left_ = 0;
  std::int32_t encoding_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t tile_x_ = 0;
  std::uint32_t tile_y_ = 0;
  std::uint16_t colours_ = 0;  // a Tight palette's, 0 without one

  std::optional<std::int64_t> cut_length_;

  Stop stop_ = Stop::None;
  std::int64_t stop_what_ = 0;
};

}  // namespace tarn::relay
