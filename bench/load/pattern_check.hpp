// The byte stream every scenario sends through a relay, and the checker the
// receiving end runs over it: a relay that loses, repeats or reorders bytes
// breaks the pattern at the first byte out of place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarn::bench {

// Byte i of a stream is i % kPeriod: a prime period, so no read or message
// size we use lines up with it and any shift shows at once.
inline constexpr std::size_t kPeriod = 251;
// Longest run PatternAt hands out in one piece.
inline constexpr std::size_t kMaxRun = 256 * 1024;

// kMaxRun contiguous bytes of the stream starting at `offset`.
const std::uint8_t* PatternAt(std::uint64_t offset);

class PatternChecker {
 public:
  // Takes the next bytes of the stream; false once any byte was out of place.
  bool Feed(std::span<const std::uint8_t> data);

  std::uint64_t count() const { return count_; }
  bool ok() const { return !first_bad_; }
  // Stream offset of the first wrong byte.
  std::optional<std::uint64_t> first_bad() const { return first_bad_; }

 private:
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> first_bad_;
};

}  // namespace tarn::bench
