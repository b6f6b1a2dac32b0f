/*
 * Writes a duration below one second in a single unit (ns, µs or ms), and a longer one as hours,
 * minutes and seconds without leading zero units.
 */
#include "relay/duration_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tarn::relay {
namespace {

// v / 10^prec, with the fraction written only as far as it is not zero.
std::string Fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return out;
  // Padding keeps the zeros after the point: 1050 with prec 3 leaves 50, written "050" and trimmed
  // to "05", giving 1.05.
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64 value from overflowing.
  const std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
  if (u < kUs) return sign + fmt::format("{}ns", u);
  if (u < kMs) return sign + Fraction(u, 3) + "µs";
  if (u < kS) return sign + Fraction(u, 6) + "ms";
  std::string out = sign;
  if (u >= kH) out += fmt::format("{}h", u / kH);
  // Tests the whole duration, so exactly one hour reads 1h0m0s.
  if (u >= kMin) out += fmt::format("{}m", (u % kH) / kMin);
  out += Fraction(u % kMin, 9) + "s";
  return out;
}

}  // namespace tarn::relay
