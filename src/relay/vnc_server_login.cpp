// OpenSSL 3 offers single DES through EVP only from the legacy provider, a
// module a program must load into a library context at run time; the
// low-level DES_* calls need no provider and are in Debian 12's libcrypto as
// built, so the challenge is answered with them, their deprecation silenced here alone.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "relay/vnc_server_login.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstring>

namespace tarn::relay {

namespace {

// VNC Authentication takes the DES key's bits lowest first.
std::uint8_t Reversed(std::uint8_t b) {
  // Swaps nibbles, then pairs, then single bits: 0x61 becomes 0x16, then 0x49, then 0x86, which is
  // 01100001 read backwards.
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Without a reason the text stands alone, with no colon left hanging.
std::string Because(std::string_view what, std::span<const std::uint8_t> reason) {
  if (reason.empty()) return std::string(what);
  return fmt::format("{}: {}", what, rfb::Printable(reason));
}

}  // namespace

// Only as many password bytes as the key holds take part; later ones are ignored, so two passwords
// that differ only past that point give the same key.
VncServerLogin::VncServerLogin(const Secret& password) {
  const auto pw = password.bytes();
  for (std::size_t i = 0; i < key_.size() && i < pw.size(); ++i) key_[i] = Reversed(pw[i]);
}

// Needed for a login that is abandoned midway or ends with type None, since neither passes through
// AnswerChallenge or Fail, where the key is otherwise wiped.
VncServerLogin::~VncServerLogin() {
  WipeKey();
  // the last answer to the challenge is as good as the password to a dictionary
  OPENSSL_cleanse(out_.data(), out_.size());
}

void VncServerLogin::WipeKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

rfb::Outcome VncServerLogin::outcome() const {
  if (state_ == State::kDone) return rfb::Outcome::kDone;
  if (state_ == State::kFailed) return rfb::Outcome::kFailed;
  return rfb::Outcome::kMore;
}

const char* VncServerLogin::StepName() const {
  switch (state_) {
    case State::kVersion:
      return "version";
    case State::kTypeCount:
    case State::kTypes:
    case State::kType33:
      return "security types";
    case State::kReasonLength:
    case State::kReason:
      // The reason states are shared by refusals from two different steps, so refusal_ has to be
      // set before either state is entered.
      return refusal_ == Refusal::kNoTypes || refusal_ == Refusal::kRefused33 ? "security types" : "security result";
    case State::kChallenge:
      return "challenge";
    case State::kResult:
      return "security result";
    case State::kDone:
      return "done";
    case State::kFailed:
      return "failed";
  }
  return "";
}

// Collects need_ bytes for the current field in in_, then lets Advance act on them, as often as
// the input allows. Fields may be split or run together between calls in any way. The returned
// send span points into out_, which the next call wipes first, so it must be written out before
// then.
rfb::Progress VncServerLogin::Feed(std::span<const std::uint8_t> bytes) {
  OPENSSL_cleanse(out_.data(), out_len_);
  out_len_ = 0;
  if (state_ == State::kDone) return {rfb::Outcome::kDone, {}, bytes.size()};
  if (state_ == State::kFailed) return {rfb::Outcome::kFailed, {}, 0};
  std::size_t used = 0;
  // Stops as soon as the login ends, so bytes behind the last field are counted as unused instead
  // of being read as another one.
  while (used < bytes.size() && state_ != State::kDone && state_ != State::kFailed) {
    const std::size_t take = std::min(need_ - have_, bytes.size() - used);
    std::memcpy(in_.data() + have_, bytes.data() + used, take);
    have_ += take;
    used += take;
    if (have_ == need_) Advance();
  }
  const std::size_t unused = state_ == State::kDone ? bytes.size() - used : 0;
  return {outcome(), {out_.data(), out_len_}, unused};
}

// Runs when a field is complete. The handler for the old state must set the next state_ and need_
// together, unless it ends the login. Until it does, need_ is still the length of the field in
// in_, which OnTypes and the reason step rely on.
void VncServerLogin::Advance() {
  const State was = state_;
  have_ = 0;
  switch (was) {
    case State::kVersion:
      return OnVersion();
    case State::kTypeCount:
      if (in_[0] == 0) {
        refusal_ = Refusal::kNoTypes;
        state_ = State::kReasonLength;
        need_ = 4;
      } else {
        state_ = State::kTypes;
        // The count is one byte, so the list is at most 255 bytes long: 2, 1, 2 on the wire means
        // two types, 1 and 2.
        need_ = in_[0];
      }
      return;
    case State::kTypes:
      return OnTypes();
    case State::kType33:
      return OnType33();
    case State::kReasonLength: {
      const std::uint32_t len = rfb::Be32(in_.data());
      // Refused at once: a reason of no bytes would otherwise be noticed only when the server sent
      // something more.
      if (len == 0) return Refuse({});
      // a longer reason is cut: the rest is never read, as the login ends here
      state_ = State::kReason;
      need_ = std::min<std::size_t>(len, kMaxReason);
      return;
    }
    case State::kReason:
      return Refuse({in_.data(), need_});
    case State::kChallenge:
      return AnswerChallenge();
    case State::kResult:
      return OnResult();
    case State::kDone:
    case State::kFailed:
      return;
  }
}

// Replies with the version of the handshake picked, not with the server's own line, so both sides
// follow the same rules from here on. Unlike the viewer's side, there is no upper limit on the
// version here.
void VncServerLogin::OnVersion() {
  const auto v = rfb::ParseVersion(std::span<const std::uint8_t, rfb::kVersionSize>(in_.data(), rfb::kVersionSize));
  if (!v)
    return Fail(fmt::format("version: \"{}\" is not an RFB version", rfb::Printable({in_.data(), rfb::kVersionSize})));
  const auto h = rfb::HandshakeFor(*v);
  if (!h) return Fail(fmt::format("version: RFB {:03}.{:03} is older than 3.3", v->major, v->minor));
  handshake_ = *h;
  const std::string_view line = rfb::VersionLine(handshake_);
  Send({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  if (handshake_ == rfb::Handshake::k33) {
    // 3.3: the server decides the type alone
    state_ = State::kType33;
    need_ = 4;
  } else {
    state_ = State::kTypeCount;
    need_ = 1;
  }
}

// Prefers VNC Authentication wherever it stands in the list and falls back to None, so a list of
// 1, 2 leads to the challenge. The chosen type is sent at the end for either; with nothing usable
// the login fails and no type is sent.
void VncServerLogin::OnTypes() {
  const std::span<const std::uint8_t> offered(in_.data(), need_);
  const auto has = [&](std::uint8_t t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
  if (has(rfb::kSecurityVncAuth)) {
    security_type_ = rfb::kSecurityVncAuth;
    state_ = State::kChallenge;
    need_ = rfb::kChallengeSize;
  } else if (has(rfb::kSecurityNone)) {
    security_type_ = rfb::kSecurityNone;
    // 3.7 sends no SecurityResult after None: the server waits for ClientInit
    if (handshake_ == rfb::Handshake::k37) {
      state_ = State::kDone;
    } else {
      state_ = State::kResult;
      need_ = 4;
    }
  } else {
    std::string types;
    for (const std::uint8_t t : offered)
      fmt::format_to(std::back_inserter(types), "{}{}", types.empty() ? "" : ", ", t);
    return Fail(fmt::format("no VNC Authentication offered (types {})", types));
  }
  Send({&security_type_, 1});
}

// The type arrives as a 4-byte number and is not answered: the server goes straight on to its
// challenge, to a reason, or to waiting for ClientInit.
void VncServerLogin::OnType33() {
  const std::uint32_t type = rfb::Be32(in_.data());
  if (type == rfb::kSecurityInvalid) {
    refusal_ = Refusal::kRefused33;
    state_ = State::kReasonLength;
    need_ = 4;
  } else if (type == rfb::kSecurityVncAuth) {
    security_type_ = rfb::kSecurityVncAuth;
    state_ = State::kChallenge;
    need_ = rfb::kChallengeSize;
  } else if (type == rfb::kSecurityNone) {
    // 3.3 sends no SecurityResult after None
    security_type_ = rfb::kSecurityNone;
    state_ = State::kDone;
  } else {
    Fail(fmt::format("no VNC Authentication offered (type {})", type));
  }
}

void VncServerLogin::AnswerChallenge() {
  DES_cblock key;
  std::memcpy(key, key_.data(), sizeof key);
  DES_key_schedule schedule;
  // The unchecked call skips DES's parity and weak-key tests, which a key made from password bytes
  // has no reason to pass.
  DES_set_key_unchecked(&key, &schedule);
  // ECB: each 8-byte half of the challenge on its own
  for (std::size_t half = 0; half < rfb::kChallengeSize; half += 8) {
    DES_cblock in, out;
    std::memcpy(in, in_.data() + half, sizeof in);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    Send({out, sizeof out});
    OPENSSL_cleanse(out, sizeof out);
  }
  // The schedule and the local key each give the password away as much as key_ does, so all three
  // go once the answer is queued. The answer itself stays in out_ until the next Feed or the
  // destructor.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(key, sizeof key);
  WipeKey();
  state_ = State::kResult;
  need_ = 4;
}

// Any value but 0 is a refusal. It is blamed on the password only if one was used; after type None
// it is reported as a plain refusal.
void VncServerLogin::OnResult() {
  if (rfb::Be32(in_.data()) == 0) {
    state_ = State::kDone;
    return;
  }
  refusal_ = security_type_ == rfb::kSecurityVncAuth ? Refusal::kPassword : Refusal::kNone;
  // only 3.8 says why
  if (handshake_ == rfb::Handshake::k38) {
    state_ = State::kReasonLength;
    need_ = 4;
    return;
  }
  Refuse({});
}

// Turns the recorded refusal_ into the failure text. An empty reason means the server gave none,
// or that its RFB version has no place for one.
void VncServerLogin::Refuse(std::span<const std::uint8_t> reason) {
  switch (refusal_) {
    case Refusal::kNoTypes:
      return Fail(Because("security types: the VNC server offered none", reason));
    case Refusal::kRefused33:
      return Fail(Because("security types: the VNC server refused", reason));
    case Refusal::kPassword:
      return Fail(Because("password refused", reason));
    case Refusal::kNone:
      return Fail(Because("security result: refused", reason));
  }
}

// Appends, because a server that sends ahead can complete several steps in one Feed: version line,
// type and answer come to 12 + 1 + 16 = 29 bytes, and out_ has to hold them together.
void VncServerLogin::Send(std::span<const std::uint8_t> bytes) {
  std::memcpy(out_.data() + out_len_, bytes.data(), bytes.size());
  out_len_ += bytes.size();
}

// Every failure goes through here, so a login that ends before the challenge drops its key right
// away and does not wait for the destructor.
void VncServerLogin::Fail(std::string text) {
  state_ = State::kFailed;
  failure_ = std::move(text);
  WipeKey();
}

}  // namespace tarn::relay
