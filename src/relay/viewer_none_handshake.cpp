/*
 * Answers a viewer's opening bytes in whatever pieces they arrive and says when the handshake has
 * ended. Feed gathers the fixed-length version line across calls, OnVersion replies according to
 * the RFB version asked for, and OnChoice judges the one-byte security type. Both queue their
 * reply in out_, which the next Feed empties, so a caller has to write it before feeding more.
 * Once the state is kDone or kFailed it stays there.
 */
#include "relay/viewer_none_handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tarn::relay {

std::span<const std::uint8_t> ViewerNoneHandshake::Greeting() {
  const std::string_view line = rfb::VersionLine(rfb::Handshake::k38);
  return {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()};
}

rfb::Outcome ViewerNoneHandshake::outcome() const {
  if (state_ == State::kDone) return rfb::Outcome::kDone;
  if (state_ == State::kFailed) return rfb::Outcome::kFailed;
  return rfb::Outcome::kMore;
}

const char* ViewerNoneHandshake::StepName() const {
  switch (state_) {
    case State::kVersion:
      return "version";
    case State::kChoice:
      return "security type";
    case State::kDone:
      return "done";
    case State::kFailed:
      return "failed";
  }
  return "";
}

// A 3.8 viewer may send version, choice and ClientInit in one 14-byte message: 12 bytes fill
// version_, the choice brings used to 13, and 1 byte is reported unused for the VNC server.
rfb::Progress ViewerNoneHandshake::Feed(std::span<const std::uint8_t> bytes) {
  out_len_ = 0;
  if (state_ == State::kDone) return {rfb::Outcome::kDone, {}, bytes.size()};
  if (state_ == State::kFailed) return {rfb::Outcome::kFailed, {}, 0};
  std::size_t used = 0;
  if (state_ == State::kVersion) {
    const std::size_t take = std::min(rfb::kVersionSize - have_, bytes.size());
    std::memcpy(version_.data() + have_, bytes.data(), take);
    have_ += take;
    used += take;
    if (have_ == rfb::kVersionSize) OnVersion();
  }
  // Tested afresh rather than as an else, because OnVersion may just have moved to kChoice with
  // the chosen type already among these bytes.
  if (state_ == State::kChoice && used < bytes.size()) OnChoice(bytes[used++]);
  const std::size_t unused = state_ == State::kDone ? bytes.size() - used : 0;
  return {outcome(), {out_.data(), out_len_}, unused};
}

void ViewerNoneHandshake::OnVersion() {
  const auto v = rfb::ParseVersion(version_);
  if (!v) {
    state_ = State::kFailed;
    failure_ = fmt::format("version: \"{}\" is not an RFB version", rfb::Printable(version_));
    return;
  }
  const auto h = rfb::HandshakeFor(*v);
  // a viewer may not ask for more than the 3.8 it was offered
  if (!h || v->major > 3 || (v->major == 3 && v->minor > 8)) {
    state_ = State::kFailed;
    failure_ = fmt::format("version: RFB {:03}.{:03} is not one the gateway speaks (3.3 to 3.8)", v->major, v->minor);
    return;
  }
  handshake_ = *h;
  if (handshake_ == rfb::Handshake::k33) {
    // 3.3: the server names the type, and after None no SecurityResult follows
    SendU32(rfb::kSecurityNone);
    state_ = State::kDone;
    return;
  }
  // A count of one, then the type itself.
  const std::uint8_t offer[] = {1, rfb::kSecurityNone};
  Send(offer);
  state_ = State::kChoice;
}

void ViewerNoneHandshake::OnChoice(std::uint8_t type) {
  if (type != rfb::kSecurityNone) {
    state_ = State::kFailed;
    failure_ = fmt::format("security type: the viewer chose {}, not None", type);
    // A 3.7 viewer gets no bytes on failure, only the end of the session.
    if (handshake_ == rfb::Handshake::k38) {
      // 3.8 tells a viewer why it failed: a SecurityResult of 1 and the reason
      constexpr std::string_view kReason = "the gateway offers only security type None";
      SendU32(1);
      SendU32(kReason.size());
      Send({reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()});
    }
    return;
  }
  // 3.7 sends no SecurityResult after None
  if (handshake_ == rfb::Handshake::k38) SendU32(0);
  state_ = State::kDone;
}

// Appends, since one Feed may queue several pieces. The most is the 2-byte offer plus a refusal of
// 4 + 4 + 42 bytes, 52 of the 64 in out_; a longer reason has to keep within that.
void ViewerNoneHandshake::Send(std::span<const std::uint8_t> bytes) {
  std::memcpy(out_.data() + out_len_, bytes.data(), bytes.size());
  out_len_ += bytes.size();
}

void ViewerNoneHandshake::SendU32(std::uint32_t v) {
  const std::uint8_t be[] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  Send(be);
}

}  // namespace tarn::relay
