// The pieces of the RFB opening handshake that both ends of the gateway's
// own login read or write: the version line, the security type numbers, the
// big-endian words, and the text a peer's bytes may put in a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::relay::rfb {

inline constexpr std::size_t kVersionSize = 12;  // "RFB 003.008\n"
inline constexpr std::uint8_t kSecurityInvalid = 0;
inline constexpr std::uint8_t kSecurityNone = 1;
inline constexpr std::uint8_t kSecurityVncAuth = 2;
inline constexpr std::size_t kChallengeSize = 16;

// The three handshakes there are: 3.3, 3.7 and 3.8 (named by their minor number).
enum class Handshake : std::uint8_t { k33 = 3, k37 = 7, k38 = 8 };

// The version line a handshake's side sends.
std::string_view VersionLine(Handshake h);

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
};

// "RFB xxx.yyy\n" with three digits each; nullopt for anything else.
std::optional<Version> ParseVersion(std::span<const std::uint8_t, kVersionSize> line);

// The handshake a peer's version follows when the other side offers 3.8:
// 3.8 for 3.8 and every later one (4.x too), 3.7, and 3.3 for 3.3 to 3.6, as
// RFC 6143 reads the numbers it does not name; nullopt for anything older.
std::optional<Handshake> HandshakeFor(Version v);

// Where one side of the gateway's login stands after a Feed.
enum class Outcome : std::uint8_t {
  kMore,    // the peer owes more bytes
  kDone,    // the handshake is over: what follows belongs to the relay
  kFailed,  // the handshake cannot go on: Failure() says at which step
};

// What a Feed asks of its caller: write `send` to the peer whose bytes were
// fed (whatever the outcome; it stays valid until the next Feed), then act on
// `outcome`. Once done, the last `unused` bytes of that feed came after the
// handshake: they belong to the relayed stream and must be passed on, never dropped.
struct Progress {
  Outcome outcome = Outcome::kMore;
  std::span<const std::uint8_t> send;
  std::size_t unused = 0;
};

inline std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A peer's bytes as a log line may carry them: printable ASCII kept, any
// other byte as '?', at most `max` of them, "..." after a cut.
std::string Printable(std::span<const std::uint8_t> bytes, std::size_t max = 200);

}  // namespace tarn::relay::rfb
