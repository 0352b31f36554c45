#include "services/chatline/talk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/chatline/name.h"

namespace services::chatline {
namespace {

using V = std::vector<std::string>;

std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Clean, TakesOutWhatTheServerRefuses) {
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"plain text", "hello world", "hello world"},
      {"tab becomes a blank", "a\tb", "a b"},
      {"section sign (the code letter stays)", "§cred §lbold", "cred lbold"},
      {"DEL and ESC", "a\x7f" "b\x1b[31mc", "ab[31mc"},
      {"NUL and other C0", std::string("a\0b\x01\x0b\x0c" "c", 7), "abc"},
      {"C1 control (U+0085)", "a\xc2\x85" "b", "ab"},
      {"line breaks inside a line", "a\nb\rc", "abc"},
      {"invalid UTF-8 bytes", "a\xff\xc3" "b", "ab"},
      {"CJK, emoji and U+00A7's neighbours stay", "你好 😀 ¦¨", "你好 😀 ¦¨"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.what;
}

TEST(SenderName, UsernameElseFirstAndLastName) {
  EXPECT_EQ(SenderName("ann", "Ann", "Lee"), "ann");
  EXPECT_EQ(SenderName("", "Ann", "Lee"), "Ann Lee");
  EXPECT_EQ(SenderName("", "Ann", ""), "Ann");
  EXPECT_EQ(SenderName("", "A\tn§n\n", "L\x7f" "ee"), "A nn Lee");
  // A long name is cut at a character boundary: 21 × 3 bytes fit in 64, the 22nd does not.
  EXPECT_EQ(SenderName("", rep("名", 30), rep("字", 30)), rep("名", 21));
  EXPECT_EQ(SenderName("", rep("😀", 20), ""), rep("😀", 16));
}

// Each case: the text and the lines it becomes (prefix "ann: ", 5 bytes, so
// 251 bytes of text per line).
TEST(Split, LinesAndLimits) {
  const std::string a251 = rep("a", 251);
  const std::string cjk83 = rep("你", 83);  // 249 bytes; one more is 252
  const std::string emoji62 = rep("😀", 62);  // 248 bytes; one more is 252
  struct Case {
    const char* what;
    std::string text;
    V want;
    bool truncated = false;
  } cases[] = {
      {"one line", "hello", {"ann: hello"}},
      {"empty", "", {}},
      {"only blanks and breaks", " \n\r\n \t ", {}},
      {"line breaks of every kind, blank lines skipped", "one\n\ntwo\r\nthree\rfour\n",
       {"ann: one", "ann: two", "ann: three", "ann: four"}},
      {"control characters are removed per line", "a\x1b" "b\n§c", {"ann: ab", "ann: c"}},
      {"exactly 256 bytes with the prefix", a251, {"ann: " + a251}},
      {"one byte more: no blank, split at the limit", a251 + "b", {"ann: " + a251, "ann: b"}},
      {"split at the last blank that fits", rep("a", 200) + " " + rep("b", 100),
       {"ann: " + rep("a", 200), "ann: " + rep("b", 100)}},
      {"a blank just past the limit is a break too", a251 + " tail", {"ann: " + a251, "ann: tail"}},
      {"3-byte characters never cut", cjk83 + "你好", {"ann: " + cjk83, "ann: 你好"}},
      {"4-byte characters never cut", emoji62 + "😀😀", {"ann: " + emoji62, "ann: 😀😀"}},
      {"five lines are sent", "1\n2\n3\n4\n5", {"ann: 1", "ann: 2", "ann: 3", "ann: 4", "ann: 5"}},
      {"the sixth is not", "1\n2\n3\n4\n5\n6", {"ann: 1", "ann: 2", "ann: 3", "ann: 4", "ann: 5"}, true},
      {"splitting counts towards the cap", rep(a251, 6),
       {"ann: " + a251, "ann: " + a251, "ann: " + a251, "ann: " + a251, "ann: " + a251}, true},
  };
  for (const auto& c : cases) {
    Lines got = Split("ann", c.text);
    EXPECT_EQ(got.lines, c.want) << c.what;
    EXPECT_EQ(got.truncated, c.truncated) << c.what;
    for (const auto& l : got.lines) EXPECT_LE(l.size(), kMaxLineBytes) << c.what;
  }
}

TEST(Split, LongPrefixLeavesLessRoom) {
  // A 64-byte name leaves 256 - 66 = 190 bytes per line: 63 CJK characters (189 bytes).
  std::string name = rep("名", 21) + "x";  // 64 bytes
  Lines got = Split(name, rep("你", 64));
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], name + ": " + rep("你", 63));
  EXPECT_EQ(got.lines[1], name + ": 你");
}

TEST(PlayerName, ValidNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Steve", true},          {"a", true},
      {"Abc_123", true},        {".BedrockUser", true},
      {"*proxied", true},       {"sixteen_chars_16", true},
      {"", false},              {"seventeen_chars17", false},
      {"Steve Jobs", false},    {"Steve\t", false},
      {"名字", false},          {"§cSteve", false},
      {"Steve\x7f", false},     {std::string("St\0ve", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPlayerName(c.name), c.valid) << c.name;
}

TEST(PlayerName, SameIgnoresASCIICaseOnly) {
  EXPECT_TRUE(SamePlayer("CraftBot", "craftbot"));
  EXPECT_TRUE(SamePlayer("a_1", "A_1"));
  EXPECT_FALSE(SamePlayer("craftbot", "craftbot2"));
  EXPECT_FALSE(SamePlayer("craftbo", "craftbot"));
  EXPECT_FALSE(SamePlayer("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

}  // namespace
}  // namespace services::chatline
