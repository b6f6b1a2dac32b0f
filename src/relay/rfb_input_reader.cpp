/*
 * Splits the viewer's byte stream into handshake steps and client messages with a state machine
 * that carries over from call to call, so a message may arrive in any number of parts. Next
 * handles one stretch at a time: the handshake states lead to MessageHead, where ReadHead collects
 * bytes until MessageLength can tell the message's size, and Skip then steps over the body. Feed
 * loops over Next and reports whether any stretch was viewer input. Whatever cannot be measured
 * leads to Stopped, which has no way out, because the next message's start can no longer be found.
 */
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

// False means either that more head bytes are needed or that StopAt was called, so the caller has
// to look at state_ to tell the two apart. It runs after each head byte, and part_ must already be
// set from the type byte.
bool RfbInputReader::MessageLength() {
  std::uint64_t total = 0;
  switch (head_[0]) {
    case kSetPixelFormat:
      if (have_ < 20) return false;
      total = 20;
      break;
    case kSetEncodings:
      if (have_ < 4) return false;
      // The count of encodings is in bytes 2 and 3, with four bytes for each: 3 encodings make a
      // message of 16 bytes.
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
      // Widened to 64 bits before negating, so that even the lowest 32-bit value has a magnitude.
      // A length of -20 gives a total of 28.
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
      // PartOf could only say kOther for this type; from the second byte on, the message counts as
      // a key event.
      part_ = RfbInputPart::kKey;
      total = 12;
      break;
    default:
      StopAt(Stop::Message, head_[0]);
      return false;
  }
  // This cannot wrap below zero: each case settles its total at the first byte count that allows
  // it, and that count is never above the total. A key event is known at one byte, which leaves 7.
  skip_ = total - have_;
  return true;
}

namespace {

// What a message is, as far as its type byte tells.
RfbInputPart PartOf(std::uint8_t type) {
  switch (type) {
    case kSetPixelFormat:
      return RfbInputPart::kPixelFormat;
    case kSetEncodings:
      return RfbInputPart::kEncodings;
    case kUpdateRequest:
      return RfbInputPart::kUpdateRequest;
    case kKeyEvent:
      return RfbInputPart::kKey;
    case kPointerEvent:
      return RfbInputPart::kPointer;
    case kClientCutText:
      return RfbInputPart::kCutText;
    default:
      // the extended key event's type is shared: its subtype says
      return RfbInputPart::kOther;
  }
}

bool IsInput(RfbInputPart part) {
  return part == RfbInputPart::kKey || part == RfbInputPart::kPointer || part == RfbInputPart::kCutText;
}

}  // namespace

// Starting at ClientInit passes over the version and security steps, so Minor() stays 0 and
// SecurityType() stays empty.
RfbInputReader::RfbInputReader(From from) : state_(from == From::kClientInit ? State::ClientInit : State::Version) {}

std::optional<std::int32_t> RfbInputReader::CutTextLength() const {
  if (part_ != RfbInputPart::kCutText || have_ < 8) return std::nullopt;
  return static_cast<std::int32_t>(Be32(&head_[4]));
}

// The span points into head_, which the following message's head overwrites; a caller that needs
// the format for longer has to copy it.
std::optional<std::span<const std::uint8_t, 16>> RfbInputReader::PixelFormat() const {
  if (part_ != RfbInputPart::kPixelFormat || have_ < 20) return std::nullopt;
  return std::span<const std::uint8_t, 16>(&head_[4], 16);
}

// Takes one byte at a time and asks MessageLength after each, so that it never reads past the head
// into the body or the next message. `bytes` must not be empty.
RfbInputPiece RfbInputReader::ReadHead(std::span<const std::uint8_t> bytes) {
  if (fresh_) {
    fresh_ = false;
    have_ = 0;
    part_ = PartOf(bytes[0]);
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    head_[have_++] = bytes[i++];
    const bool known = MessageLength();
    // what cannot be delimited is not this message's: nothing of it is known
    if (state_ == State::Stopped) return {i, RfbInputPart::kUnread};
    if (!known) continue;
    // the head stays at hand until the next message's first byte
    if (skip_ == 0) {
      // The whole message was head, as with SetPixelFormat or an empty cut text, so state_ stays
      // at MessageHead and the next byte starts afresh.
      fresh_ = true;
    } else {
      state_ = State::Skip;
    }
    return {i, part_, true, true, skip_ == 0};
  }
  // The bytes ran out inside the head; have_ and part_ are kept, and the next call goes on from
  // there.
  return {i, part_, true};
}

RfbInputPiece RfbInputReader::Next(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  switch (state_) {
    case State::Stopped:
      return {n, RfbInputPart::kUnread};
    case State::Skip: {
      // the body of a message is stepped over, never looked at
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= take;
      if (skip_ > 0) return {take, part_};
      state_ = State::MessageHead;
      fresh_ = true;
      return {take, part_, false, false, true};
    }
    case State::Version: {
      const std::size_t take = std::min<std::size_t>(kVersionSize - have_, n);
      std::memcpy(&head_[have_], bytes.data(), take);
      have_ = static_cast<std::uint8_t>(have_ + take);
      // the version is a head: a filter holds it until it is known to be one the reader follows
      if (have_ < kVersionSize) return {take, RfbInputPart::kHandshake, true};
      // 3.3 lets the server alone choose the security, which the viewer's bytes do not show
      if (std::memcmp(head_.data(), "RFB 003.007\n", kVersionSize) != 0 &&
          std::memcmp(head_.data(), "RFB 003.008\n", kVersionSize) != 0) {
        StopAt(Stop::Version, 0);
        return {take, RfbInputPart::kUnread};
      }
      state_ = State::SecurityType;
      // Byte 10 is the last digit of the minor version, the only place where the two accepted
      // lines differ.
      minor_ = head_[10] == '8' ? 8 : 7;
      have_ = 0;
      return {take, RfbInputPart::kHandshake, true, true, true};
    }
    case State::SecurityType: {
      const std::uint8_t type = bytes[0];
      security_type_ = type;
      if (type == kSecurityNone) {
        state_ = State::ClientInit;
      } else if (type == kSecurityVncAuth) {
        state_ = State::VncAuth;
        skip_ = kVncAuthResponse;
      } else {
        StopAt(Stop::SecurityType, type);
        return {1, RfbInputPart::kUnread};
      }
      return {1, RfbInputPart::kHandshake, false, false, true};
    }
    case State::VncAuth: {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= take;
      if (skip_ > 0) return {take, RfbInputPart::kHandshake};
      state_ = State::ClientInit;
      return {take, RfbInputPart::kHandshake, false, false, true};
    }
    case State::ClientInit:
      state_ = State::MessageHead;
      fresh_ = true;
      return {1, RfbInputPart::kClientInit, true, true, true};
    case State::MessageHead:
      return ReadHead(bytes);
  }
  return {n, RfbInputPart::kUnread};
}

// A body that spans several calls counts as input in each of them, as part_ is kept while it is
// skipped. Every piece takes at least one byte, which is what ends the loop.
bool RfbInputReader::Feed(std::span<const std::uint8_t> bytes) {
  bool any = false;
  while (!bytes.empty()) {
    const RfbInputPiece piece = Next(bytes);
    // The rest of `bytes` can be left unread: the reader is stopped, and each later non-empty call
    // returns true here as well.
    if (piece.part == RfbInputPart::kUnread) return true;
    any = any || IsInput(piece.part);
    bytes = bytes.subspan(piece.size);
  }
  return any;
}

}  // namespace tarn::relay
