/*
 * Checks ParseInt64 against tables of text, expected value and expected error. The tables split by
 * outcome: text that parses, text with broken syntax, and numbers at or beyond the 64-bit limits.
 * Value and error are compared in every case, since a failed parse still returns a defined value.
 */
#include "ini/number_syntax.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace tarn::ini {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct NumberCase {
  std::string_view text;
  // Also set for failures: 0 for broken syntax, and the nearest limit for a number out of range.
  std::int64_t value;
  NumberError error;
};

class NumberSyntax : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberSyntax, Reads) {
  const NumberCase& c = GetParam();
  const ParsedInt64 got = ParseInt64(c.text);
  EXPECT_EQ(got.value, c.value) << "text: \"" << c.text << "\"";
  EXPECT_EQ(got.error, c.error) << "text: \"" << c.text << "\"";
}

constexpr auto kOk = NumberError::kNone;
constexpr auto kSyntax = NumberError::kSyntax;
constexpr auto kRange = NumberError::kRange;

// The prefix picks the base, and a bare leading zero means octal: 017620 is 4096 + 3584 + 384 + 16
// = 8080. A single underscore may stand between digits or right after the prefix, where the
// leading zero of an octal number counts as one.
INSTANTIATE_TEST_SUITE_P(Valid, NumberSyntax,
                         ::testing::Values(NumberCase{"8080", 8080, kOk}, NumberCase{"+8080", 8080, kOk},
                                           NumberCase{"-1", -1, kOk}, NumberCase{"0", 0, kOk}, NumberCase{"-0", 0, kOk},
                                           NumberCase{"0x1F90", 8080, kOk}, NumberCase{"0X1f90", 8080, kOk},
                                           NumberCase{"-0x10", -16, kOk}, NumberCase{"0o17620", 8080, kOk},
                                           NumberCase{"0O17620", 8080, kOk}, NumberCase{"0b1111110010000", 8080, kOk},
                                           NumberCase{"0B1_0", 2, kOk}, NumberCase{"017620", 8080, kOk},
                                           NumberCase{"010", 8, kOk}, NumberCase{"00", 0, kOk},
                                           NumberCase{"8_080", 8080, kOk}, NumberCase{"1_2_3", 123, kOk},
                                           NumberCase{"0x_1F90", 8080, kOk}, NumberCase{"0_17620", 8080, kOk}));

// 08080 fails because its leading zero selects octal, which has no digit 8. Surrounding spaces are
// not trimmed here, so a caller has to pass trimmed text.
INSTANTIATE_TEST_SUITE_P(
    BrokenReadsAsZero, NumberSyntax,
    ::testing::Values(NumberCase{"", 0, kSyntax}, NumberCase{"+", 0, kSyntax}, NumberCase{"-", 0, kSyntax},
                      NumberCase{"++1", 0, kSyntax}, NumberCase{"08080", 0, kSyntax}, NumberCase{"0o8", 0, kSyntax},
                      NumberCase{"0b102", 0, kSyntax}, NumberCase{"0x1G", 0, kSyntax}, NumberCase{"0x", 0, kSyntax},
                      NumberCase{"0x_", 0, kSyntax}, NumberCase{"_1", 0, kSyntax}, NumberCase{"+_1", 0, kSyntax},
                      NumberCase{"1_", 0, kSyntax}, NumberCase{"1__0", 0, kSyntax}, NumberCase{"0x__1", 0, kSyntax},
                      NumberCase{"1F90", 0, kSyntax}, NumberCase{"80 80", 0, kSyntax}, NumberCase{" 8080", 0, kSyntax},
                      NumberCase{"8080 ", 0, kSyntax}, NumberCase{"80.0", 0, kSyntax}, NumberCase{"1e3", 0, kSyntax},
                      NumberCase{"80k", 0, kSyntax},
                      // Broken syntax wins over size: no saturation for a bad tail.
                      NumberCase{"99999999999999999999x", 0, kSyntax}));

// The negative side reaches one further than the positive: 0x8000000000000000 is out of range and
// gives kMax, but with a minus sign it is exactly kMin and no error. Beyond either limit the sign
// decides which one is returned.
INSTANTIATE_TEST_SUITE_P(
    Limits, NumberSyntax,
    ::testing::Values(NumberCase{"9223372036854775807", kMax, kOk}, NumberCase{"9223372036854775808", kMax, kRange},
                      NumberCase{"-9223372036854775808", kMin, kOk}, NumberCase{"-9223372036854775809", kMin, kRange},
                      NumberCase{"0x7fffffffffffffff", kMax, kOk}, NumberCase{"0x8000000000000000", kMax, kRange},
                      NumberCase{"-0x8000000000000000", kMin, kOk},
                      NumberCase{"123456789012345678901234567890", kMax, kRange},
                      NumberCase{"-0b1111111111111111111111111111111111111111111111111111111111111111111", kMin,
                                 kRange}));

}  // namespace
}  // namespace tarn::ini
