#include "text/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JSONDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string json;
    int maxDepth;
    bool deeper;
  } cases[] = {
      {"[]", 1, false},
      {"[[]]", 1, true},
      {"{\"a\":[{}]}", 3, false},
      {"{\"a\":[{}]}", 2, true},
      // Brackets in strings, also after an escaped quote, are text.
      {"[\"[[[[\"]", 1, false},
      {"[\"\\\"[[[\"]", 1, false},
      // A backslash ending the text, and closers without openers, do no harm.
      {"[\"\\", 1, false},
      {"]]]][", 1, false},
      {std::string(100000, '['), 99999, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::JSONNestedDeeperThan(c.json, c.maxDepth), c.deeper) << c.json.substr(0, 40) << " / " << c.maxDepth;
  }
}

}  // namespace
