/*
 * Checks text::IsPrintable against single code points, many of them neighbours on either side of a
 * boundary, such as 0x7E and 0x7F.
 */
#include "text/printable.h"

#include <gtest/gtest.h>

namespace {

TEST(IsPrintable, GraphicCharactersAndTheAsciiBlankOnly) {
  struct Case {
    char32_t cp;
    bool want;
  };
  // Combining mark 0x301 counts as printable, surrogate 0xD800 does not, and 0x110000 lies one
  // past the last Unicode code point.
  const Case cases[] = {
      {0x00, false},    {0x1F, false},   {0x20, true},     {0x7E, true},     {0x7F, false},
      {0x80, false},    {0x9F, false},   {0xA0, false},    {0xA1, true},     {0xAD, false},
      {0xAE, true},     {0x301, true},   {0x378, false},   {0x1680, false},  {0x180E, false},
      {0x2000, false},  {0x200D, false}, {0x2028, false},  {0x202F, false},  {0x2060, false},
      {0x3000, false},  {0x4E2D, true},  {0xD800, false},  {0xE000, false},  {0xF8FF, false},
      {0xFEFF, false},  {0xFFFD, true},  {0xFFFE, false},  {0x1F600, true},  {0xE0001, false},
      {0xF0000, false}, {0x10FFFD, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the code point as a hex number.
    EXPECT_EQ(text::IsPrintable(c.cp), c.want) << std::hex << "U+" << static_cast<uint32_t>(c.cp);
  }
}

}  // namespace
