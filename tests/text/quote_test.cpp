#include "text/quote.h"

#include <string>

#include <gtest/gtest.h>

#include "text/printable.h"
#include "text/utf8.h"

namespace {

TEST(Quote, EscapesWhatIsNotShownAsItIs) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\x01\x7f\t", 3), R"("\x01\x7f\t")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"it's", R"("it's")"},
      {"代理", "\"代理\""},
      {"e\xcc\x81 \xf0\x9f\x98\x80", "\"e\xcc\x81 \xf0\x9f\x98\x80\""},  // a combining mark, an emoji
      // Bytes that are not UTF-8: stray, truncated, overlong, a surrogate.
      {"\xff", R"("\xff")"},
      {"\xe4\xbb", R"("\xe4\xbb")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Valid code points that are not printable.
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},     // no-break space: a separator
      {"\xc2\xad", R"("\u00ad")"},             // soft hyphen: a format character
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xe3\x80\x80", R"("\u3000")"},         // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xcd\xb8", R"("\u0378")"},             // unassigned
      {"\xef\xbf\xbe", R"("\ufffe")"},         // non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"}, // supplementary private use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text::Quote(c.in), c.want);
  }
}

TEST(Quote, SingleQuotesEscapeTheirOwnDelimiterOnly) {
  EXPECT_EQ(text::Quote("'", '\''), R"('\'')");
  EXPECT_EQ(text::Quote("\"", '\''), R"('"')");
  EXPECT_EQ(text::Quote("\x01", '\''), R"('\x01')");
  EXPECT_EQ(text::Quote("\xc3", '\''), R"('\xc3')");
}

TEST(Quote, AppendsAfterWhatIsThere) {
  std::string out = "key=";
  text::AppendQuoted(out, "a b");
  EXPECT_EQ(out, "key=\"a b\"");
}

// Whatever the bytes, the result is valid UTF-8 with no raw control
// characters, and the delimiter only appears escaped or at the two ends.
TEST(Quote, AnyTwoBytesGiveCleanText) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char raw[] = {static_cast<char>(a), static_cast<char>(b)};
      std::string q = text::Quote(std::string_view(raw, 2));
      ASSERT_GE(q.size(), 4u);
      ASSERT_EQ(q.front(), '"');
      ASSERT_EQ(q.back(), '"');
      for (size_t i = 1; i + 1 < q.size();) {
        char32_t cp;
        size_t n = text::DecodeUTF8(q, i, cp);
        ASSERT_NE(n, 0u) << "a=" << a << " b=" << b << " q=" << q;
        ASSERT_TRUE(text::IsPrintable(cp)) << "a=" << a << " b=" << b << " cp=" << static_cast<uint32_t>(cp);
        if (cp == '\\') {
          i += 2;  // the escaped character, or the letter of an escape
          continue;
        }
        ASSERT_NE(cp, U'"') << "a=" << a << " b=" << b << " q=" << q;
        i += n;
      }
    }
  }
}

}  // namespace
