/*
 * Checks text::PercentDecode: what it decodes, how it words an error for a bad escape, and how a
 * caller's check can stop it. The options are passed as designated initializers, and errors from
 * the decoder and from the check come back through the same result.
 */
#include "text/percent.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PercentDecode, DecodesEscapesAndOptionallyPlus) {
  struct Case {
    std::string in;
    bool plusIsBlank;
    std::string want;
  };
  // The expected NUL string needs its explicit length 2, since a plain literal would end at the
  // NUL. With plusIsBlank only a literal plus becomes a blank; %2B still decodes to a plus.
  const Case cases[] = {
      {"", false, ""},
      {"a%20b", false, "a b"},
      {"%E4%bb%a3", false, "代"},
      {"%00x", false, std::string("\0x", 2)},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"100%25", true, "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = text::PercentDecode(c.in, {.plusIsBlank = c.plusIsBlank});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PercentDecode, BadEscapeNamesAtMostThreeBytes) {
  struct Case {
    std::string in, want;
  };
  // The excerpt starts at the faulty percent sign, so ok%%41 reports %%4, and a control byte in it
  // is shown escaped.
  const Case cases[] = {
      {"%", R"(invalid URL escape "%")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"%zz", R"(invalid URL escape "%zz")"},
      {"%4g%20", R"(invalid URL escape "%4g")"},
      {"ok%%41", R"(invalid URL escape "%%4")"},
      {"%\x01", R"(invalid URL escape "%\x01")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = text::PercentDecode(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(got.error().is(text::kInvalidEscape));
  }
}

// An empty Error lets the piece through; any other stops decoding and becomes the result's error.
base::Error noBlanksOrEscapedSlash(std::string_view piece) {
  if (piece == " " || piece == "%2F") return base::Error("refused [" + std::string(piece) + "]");
  return {};
}

// The caller's check runs in the same left-to-right pass as the escape check,
// so whichever fault comes first is the one reported.
TEST(PercentDecode, CheckSeesPiecesInOrder) {
  auto check = [](std::string_view in) {
    auto got = text::PercentDecode(in, {.check = noBlanksOrEscapedSlash});
    return got ? "ok:" + *got : got.error().text();
  };
  EXPECT_EQ(check("a%2fb"), "ok:a/b");  // the check sees the escape as written
  EXPECT_EQ(check("a%2Fb"), "refused [%2F]");
  EXPECT_EQ(check("a b%zz"), "refused [ ]");
  EXPECT_EQ(check("a%zz b"), R"(invalid URL escape "%zz")");
}

}  // namespace
