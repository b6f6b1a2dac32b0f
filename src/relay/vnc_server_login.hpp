// The gateway as the VNC server's client for the opening handshake, when the
// backend's reply carries the VNC password: it agrees a version (3.8, or the
// server's lower 3.7 or 3.3), picks VNC Authentication (or None when that is
// all the server offers), answers the challenge and reads the server's
// verdict, so the password never reaches the viewer. I/O-free: fed the
// server's bytes, it says what to write back; the relay's own login driver
// (vnc_login.hpp) does the reading and writing.
#pragma once

#include "relay/rfb_handshake.hpp"
#include "relay/secret.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarn::relay {

class VncServerLogin {
 public:
  // Keeps only the DES key made of the password's first 8 bytes (as VNC
  // Authentication uses no more), wiped once the challenge is answered.
  explicit VncServerLogin(const Secret& password);
  ~VncServerLogin();
  VncServerLogin(const VncServerLogin&) = delete;
  VncServerLogin& operator=(const VncServerLogin&) = delete;

  // Reads the next bytes from the VNC server, which speaks first; see
  // rfb::Progress for what the caller does next. After the end (done or
  // failed) nothing more is read: a done login reports every byte unused.
  rfb::Progress Feed(std::span<const std::uint8_t> bytes);

  rfb::Outcome outcome() const;
  // Why the login failed, for a log line: the step and what went wrong there
  // ("version: ...", "security types: ...", "no VNC Authentication offered
  // (types 5, 16)", "password refused: <the server's reason>"); never the password.
  const std::string& Failure() const { return failure_; }
  // The step under way, to name an I/O error that stops the login there.
  const char* StepName() const;

  // What was agreed: the handshake (3.3, 3.7 or 3.8) and the security type (1 or 2).
  rfb::Handshake handshake() const { return handshake_; }
  std::uint8_t security_type() const { return security_type_; }

 private:
  enum class State : std::uint8_t {
    kVersion,       // the server's version line
    kTypeCount,     // 3.7 and 3.8: how many security types follow
    kTypes,         // 3.7 and 3.8: the types offered
    kType33,        // 3.3: the server's one type as a u32
    kReasonLength,  // u32: the length of a refusal's reason
    kReason,        // its text, up to kMaxReason bytes
    kChallenge,     // VNC Authentication's 16 random bytes
    kResult,        // SecurityResult: u32 0 is success
    kDone,
    kFailed,
  };
  // Which refusal a reason explains.
  enum class Refusal : std::uint8_t { kNoTypes, kRefused33, kPassword, kNone };

  static constexpr std::size_t kMaxReason = 255;

  void Advance();
  void OnVersion();
  void OnTypes();
  void OnType33();
  void OnResult();
  void AnswerChallenge();
  void Refuse(std::span<const std::uint8_t> reason);
  void Send(std::span<const std::uint8_t> bytes);
  void Fail(std::string text);
  void WipeKey();

  State state_ = State::kVersion;
  Refusal refusal_ = Refusal::kNoTypes;
  rfb::Handshake handshake_ = rfb::Handshake::k38;
  std::uint8_t security_type_ = rfb::kSecurityInvalid;
  std::size_t need_ = rfb::kVersionSize;  // bytes the current state reads
  std::size_t have_ = 0;                  // of those, bytes in in_
  std::array<std::uint8_t, 256> in_{};
  // what the last Feed asks to write: a version line, a type, the challenge's answer
  std::array<std::uint8_t, 32> out_{};
  std::size_t out_len_ = 0;
  // the password's first 8 bytes, zero-padded, each byte's bits reversed: the DES key
  std::array<std::uint8_t, 8> key_{};
  std::string failure_;
};

}  // namespace tarn::relay
