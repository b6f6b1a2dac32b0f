/*
 * Serves the repeating pattern from one prebuilt table and compares received bytes with it run by
 * run, carrying the stream offset between calls so chunk sizes don't matter.
 */
#include "pattern_check.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarn::bench {
namespace {

struct Table {
  // A start is at most 250, so kMaxRun bytes from it stay inside the array.
  std::array<std::uint8_t, kPeriod + kMaxRun> bytes;
  Table() {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % kPeriod);
  }
};

const Table& TheTable() {
  static const Table t;
  return t;
}

}  // namespace

const std::uint8_t* PatternAt(std::uint64_t offset) { return TheTable().bytes.data() + offset % kPeriod; }

bool PatternChecker::Feed(std::span<const std::uint8_t> data) {
  while (!data.empty() && !first_bad_) {
    const std::size_t n = std::min(data.size(), kMaxRun);
    const std::uint8_t* want = PatternAt(count_);
    // memcmp first: the common case is a match and it is far faster than a byte loop
    if (std::memcmp(data.data(), want, n) != 0) {
      const auto at = std::mismatch(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), want);
      // count_ still holds this run's start here, so it must grow only afterwards.
      first_bad_ = count_ + static_cast<std::uint64_t>(at.first - data.begin());
    }
    count_ += n;
    data = data.subspan(n);
  }
  // After a mismatch the rest is counted but not compared.
  count_ += data.size();
  return !first_bad_;
}

}  // namespace tarn::bench
