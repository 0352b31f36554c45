#include "text/fold.h"

#include <gtest/gtest.h>

namespace {

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"clickEvent", "CLICKEVENT", true},
      {"text", "texts", false},
      {"text", "tExT", true},
      {"a", "b", false},
      {"\xe2\x84\xaa", "k", true},               // KELVIN SIGN
      {"\xc5\xbftrikethrough", "Strikethrough", true},  // LONG S
      {"\xc2\xb5", "\xce\x9c", true},             // MICRO SIGN and capital mu
      {"\xc3\x84rger", "\xc3\xa4RGER", true},     // Ä, ä
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", true},  // ΣΑΣ, σας
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\xbf\xd0\xa0\xd0\x98", true},  // При, пРИ
      {"Stra\xc3\x9f" "e", "STRASSE", false},    // ß does not fold to two letters
      {"\xff", "\xef\xbf\xbd", true},            // an invalid byte counts as U+FFFD
      {"\xff\xfe", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(text::EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(text::EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
