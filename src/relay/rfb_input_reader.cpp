#include "relay/rfb_input_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarn::relay {

namespace {

// Client message types (RFC 6143 and the registered extensions browser viewers send).
constexpr std::uint8_t kSetPixelFormat = 0;
constexpr std::uint8_t kSetEncodings = 2;
constexpr std::uint8_t kUpdateRequest = 3;
constexpr std::uint8_t kKeyEvent = 4;
constexpr std::uint8_t kPointerEvent = 5;
constexpr std::uint8_t kClientCutText = 6;
constexpr std::uint8_t kEnableContinuousUpdates = 150;
constexpr std::uint8_t kClientFence = 248;
constexpr std::uint8_t kXvp = 250;
constexpr std::uint8_t kSetDesktopSize = 251;
constexpr std::uint8_t kQemu = 255;
constexpr std::uint8_t kQemuExtendedKeyEvent = 0;

constexpr std::uint8_t kSecurityNone = 1;
constexpr std::uint8_t kSecurityVncAuth = 2;
constexpr std::size_t kVersionSize = 12;
constexpr std::uint64_t kVncAuthResponse = 16;

std::uint32_t Be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void RfbInputReader::StopAt(Stop why, std::uint32_t what) {
  state_ = State::Stopped;
  stop_ = why;
  stop_what_ = what;
}

std::string RfbInputReader::StopNote() const {
  switch (stop_) {
    case Stop::None:
      return {};
    case Stop::Version:
      return "every viewer byte counts as input: the RFB version is not 3.7 or 3.8";
    case Stop::SecurityType:
      return fmt::format("every viewer byte counts as input: security type {}", stop_what_);
    case Stop::Message:
      return fmt::format("every viewer byte counts as input: client message type {}", stop_what_);
    case Stop::QemuMessage:
      return fmt::format("every viewer byte counts as input: client message type 255 subtype {}", stop_what_);
  }
  return {};
}

bool RfbInputReader::MessageLength() {
  std::uint64_t total = 0;
  switch (head_[0]) {
    case kSetPixelFormat:
      total = 20;
      break;
    case kSetEncodings:
      if (have_ < 4) return false;
      total = 4 + 4 * std::uint64_t{Be16(&head_[2])};
      break;
    case kUpdateRequest:
    case kEnableContinuousUpdates:
      total = 10;
      break;
    case kKeyEvent:
      total = 8;
      break;
    case kPointerEvent:
      total = 6;
      break;
    case kClientCutText: {
      if (have_ < 8) return false;
      // a negative length is the extended clipboard's: its size is the magnitude
      const auto len = static_cast<std::int32_t>(Be32(&head_[4]));
      total = 8 + (len < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{len})
                           : static_cast<std::uint64_t>(len));
      break;
    }
    case kClientFence:
      if (have_ < 9) return false;
      total = 9 + std::uint64_t{head_[8]};
      break;
    case kXvp:
      total = 4;
      break;
    case kSetDesktopSize:
      if (have_ < 8) return false;
      total = 8 + 16 * std::uint64_t{head_[6]};
      break;
    case kQemu:
      if (have_ < 2) return false;
      if (head_[1] != kQemuExtendedKeyEvent) {
        StopAt(Stop::QemuMessage, head_[1]);
        return false;
      }
      input_ = true;
      total = 12;
      break;
    default:
      StopAt(Stop::Message, head_[0]);
      return false;
  }
  skip_ = total - have_;
  return true;
}

bool RfbInputReader::Feed(std::span<const std::uint8_t> bytes) {
  bool any = false;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::Stopped:
        return true;
      case State::Skip: {
        // the body of a message is stepped over, never looked at
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
        i += take;
        skip_ -= take;
        any = any || input_;
        if (skip_ == 0) {
          state_ = State::MessageHead;
          have_ = 0;
          input_ = false;
        }
        break;
      }
      case State::Version:
        head_[have_++] = bytes[i++];
        if (have_ == kVersionSize) {
          // 3.3 lets the server alone choose the security, which the viewer's bytes do not show
          if (std::memcmp(head_.data(), "RFB 003.007\n", kVersionSize) != 0 &&
              std::memcmp(head_.data(), "RFB 003.008\n", kVersionSize) != 0) {
            StopAt(Stop::Version, 0);
            return true;
          }
          state_ = State::SecurityType;
          have_ = 0;
        }
        break;
      case State::SecurityType: {
        const std::uint8_t type = bytes[i++];
        if (type == kSecurityNone) {
          state_ = State::ClientInit;
        } else if (type == kSecurityVncAuth) {
          state_ = State::VncAuth;
          skip_ = kVncAuthResponse;
        } else {
          StopAt(Stop::SecurityType, type);
          return true;
        }
        break;
      }
      case State::VncAuth: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
        i += take;
        skip_ -= take;
        if (skip_ == 0) state_ = State::ClientInit;
        break;
      }
      case State::ClientInit:
        ++i;
        state_ = State::MessageHead;
        have_ = 0;
        break;
      case State::MessageHead: {
        head_[have_++] = bytes[i++];
        if (have_ == 1) input_ = head_[0] == kKeyEvent || head_[0] == kPointerEvent || head_[0] == kClientCutText;
        const bool known = MessageLength();
        if (state_ == State::Stopped) return true;
        any = any || input_;
        if (!known) break;
        if (skip_ == 0) {
          have_ = 0;
          input_ = false;
        } else {
          state_ = State::Skip;
        }
        break;
      }
    }
  }
  return any;
}

}  // namespace tarn::relay
