// The gateway as the viewer's VNC server for the opening handshake alone,
// when the gateway logs in to the VNC server itself: it offers RFB 3.8 and
// exactly the security type None, so the viewer asks for no password, and
// ends where the viewer's next byte is its ClientInit, which the relay passes
// on to the VNC server (already past its own security step). I/O-free: fed
// the viewer's bytes, it says what to write back; OfferViewerNone
// (vnc_login.hpp) drives it over the viewer's WebSocket.
#pragma once

#include "relay/rfb_handshake.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarn::relay {

class ViewerNoneHandshake {
 public:
  // What the gateway sends first, before the viewer says anything: "RFB 003.008\n".
  static std::span<const std::uint8_t> Greeting();

  // Reads the next bytes from the viewer; see rfb::Progress for what the
  // caller does next. A 3.8 viewer that picks a type not offered is sent a
  // failed SecurityResult with the reason before the handshake fails. After
  // the end nothing more is read: a done handshake reports every byte unused.
  rfb::Progress Feed(std::span<const std::uint8_t> bytes);

  rfb::Outcome outcome() const;
  // Why the handshake failed, for a log line: "version: ..." or "security type: ...".
  const std::string& Failure() const { return failure_; }
  // The step under way, to name an I/O error that stops the handshake there.
  const char* StepName() const;
  // The handshake the viewer asked for (3.3, 3.7 or 3.8).
  rfb::Handshake handshake() const { return handshake_; }

 private:
  enum class State : std::uint8_t { kVersion, kChoice, kDone, kFailed };

  void OnVersion();
  void OnChoice(std::uint8_t type);
  void Send(std::span<const std::uint8_t> bytes);
  void SendU32(std::uint32_t v);

  State state_ = State::kVersion;
  rfb::Handshake handshake_ = rfb::Handshake::k38;
  std::size_t have_ = 0;
  std::array<std::uint8_t, rfb::kVersionSize> version_{};
  // what the last Feed asks to write: the offer, the result, a refusal's reason
  std::array<std::uint8_t, 64> out_{};
  std::size_t out_len_ = 0;
  std::string failure_;
};

}  // namespace tarn::relay
