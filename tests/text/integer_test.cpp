/*
 * Checks text::ParsePrefixedUnsigned against tables of literals: spellings that parse, malformed
 * ones, and ones whose outcome depends on the limit passed as second argument. Failures come back
 * inside the result and are told apart by error kind, kInvalidSyntax or kOutOfRange.
 */
#include "text/integer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

TEST(ParsePrefixedUnsigned, ReadsEveryBaseAndSeparator) {
  struct Case {
    const char* in;
    uint64_t want;
  };
  // A bare leading zero selects octal, so 017 and 0_17 both give 1*8+7 = 15. The limit is
  // inclusive: 65535 passes with 0xFFFF.
  const Case cases[] = {
      {"0", 0},        {"25565", 25565}, {"0x63dd", 25565}, {"0X63DD", 25565}, {"0b101", 5},
      {"0B1_01", 5},   {"0o17", 15},     {"0O17", 15},      {"017", 15},       {"0_17", 15},
      {"00", 0},       {"0x_1f", 31},    {"1_000", 1000},   {"65535", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = text::ParsePrefixedUnsigned(c.in, 0xFFFF);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto top = text::ParsePrefixedUnsigned("18446744073709551615", kU64);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, kU64);
}

TEST(ParsePrefixedUnsigned, RefusesMalformedText) {
  // An underscore must have a digit after it and a digit or base prefix before it; 08 fails
  // because its leading zero makes it octal.
  for (const char* in : {"", "_1", "1_", "1__0", "0_", "0x", "0x_", "08", "0b2", "0o8", "0xg", "+1", "-1",
                         " 1", "1 ", "1.0", "0x1_"}) {
    SCOPED_TRACE(in);
    auto got = text::ParsePrefixedUnsigned(in, kU64);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(text::kInvalidSyntax));
    EXPECT_EQ(got.error().text(), "invalid syntax");
  }
}

TEST(ParsePrefixedUnsigned, RangeIsCheckedAfterSyntax) {
  struct Case {
    const char* in;
    uint64_t max;
    const base::Kind* want;
  };
  // The trailing x wins although the digits before it already exceed 64 bits, so an overflow must
  // not end the scan early.
  const Case cases[] = {
      {"65536", 0xFFFF, &text::kOutOfRange},
      {"0x1_0000", 0xFFFF, &text::kOutOfRange},
      {"18446744073709551616", kU64, &text::kOutOfRange},
      {"99999999999999999999999x", kU64, &text::kInvalidSyntax},
      {"70000_", 0xFFFF, &text::kInvalidSyntax},
      {"1", 0, &text::kOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = text::ParsePrefixedUnsigned(c.in, c.max);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().text();
  }
}

}  // namespace
