// The filter stage on the viewer's stream, present only when a session's
// rules ask for it: it reads the viewer's bytes as RFB and says which of them
// go on to the VNC server. A view-only viewer's input and a clipboard text
// that may not pass are dropped whole, the shared flag can be set, and under
// a clipboard cap the extended clipboard is struck from the viewer's
// encodings, so that every clipboard text has a plain length. It never
// copies what it passes: what goes on is a list of stretches of the viewer's
// own payloads, with a few bytes of its own where a head was cut across
// messages or an encoding was struck.
#pragma once

#include "relay/rfb_input_reader.hpp"
#include "relay/rfb_server_reader.hpp"
#include "relay/session_rules.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::relay {

class ViewerFilter {
 public:
  // `server`: the reader of the VNC server's stream, when one filters it: it
  // is told what the viewer sent before those bytes reach the server, and the
  // viewer's encodings are narrowed to those it can read.
  explicit ViewerFilter(const SessionRules& rules, RfbInputReader::From from = RfbInputReader::From::kVersion,
                        RfbServerReader* server = nullptr);

  // Before the payloads of one receive: `payloads` bounds what the filter
  // must keep of its own until they are written.
  void Begin(std::size_t payloads);

  // Appends to `out` what of `payload` goes on to the VNC server. False when
  // the stream holds what the filter cannot read: nothing from there on may
  // pass, and the session must end.
  bool Pass(std::span<const std::uint8_t> payload, std::vector<boost::asio::const_buffer>& out);

  // Why the stream could not be read, for the close line.
  std::string StopNote() const { return reader_.StopNote(); }

  // The encoding that stands in for one struck from the viewer's list: a
  // number no encoding has, which a VNC server ignores.
  static constexpr std::int32_t kStruckEncoding = 0x7A7A7A7A;
  static constexpr std::int32_t kExtendedClipboard = -1063131698;

 private:
  bool Keeps(RfbInputPart part);
  // Tells the server's reader what the piece just read made known.
  void Tell(const RfbInputPiece& piece);
  bool Struck(std::int32_t encoding) const;
  // Bytes of the filter's own, kept until the receive they belong to is written.
  std::span<const std::uint8_t> Own(std::span<const std::uint8_t> bytes);

  SessionRules rules_;
  RfbInputReader reader_;
  RfbServerReader* server_;
  bool told_version_ = false;
  bool told_security_ = false;
  bool drop_ = false;  // the message being read is dropped
  std::array<std::uint8_t, 20> held_{};
  std::size_t held_size_ = 0;  // head bytes of a message cut across payloads
  std::array<std::uint8_t, 4> entry_{};
  std::size_t entry_size_ = 0;  // bytes of an encoding cut across payloads
  std::vector<std::uint8_t> own_;
};

}  // namespace tarn::relay
