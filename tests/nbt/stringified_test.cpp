/*
 * Checks the text form that RawMessage::String gives for captured NBT payloads. A payload is built
 * by hand, paired with a tag, and its printed form compared with a literal. The cases cover number
 * suffixes, the choice of quotes and escapes, and damaged input, which yields an "<Invalid: ...>"
 * text in place of the value.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "bytes.h"
#include "nbt/nbt.h"

namespace {

using nbt_test::Bytes;
using namespace nbt;

// The payload carries no tag or name of its own; the kind is passed separately, so a test can pair
// bytes with a tag that does not fit them.
std::string snbt(uint8_t tag, const Bytes& payload) { return RawMessage{tag, payload.b}.String(); }

TEST(Stringified, EveryKind) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const float nanF = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Floats print ten decimals, so 0.1f shows its nearest 32-bit value, 0.1000000015. With one
  // quote of each sort the string is wrapped in double quotes; with one single and two double
  // quotes it is wrapped in single ones, leaving one quote to escape. Input that stops inside a
  // number reports "unexpected EOF", while a compound that stops between entries reports "EOF".
  const Case cases[] = {
      {"compound", snbt(TagCompound, Bytes{}.tag(TagByte, "a").u8(1).tag(TagString, "b").str("x y").end()),
       R"({a:1B,b:"x y"})"},
      {"byte is unsigned", snbt(TagByte, Bytes{}.u8(0xFF)), "255B"},
      {"short", snbt(TagShort, Bytes{}.i16(-5)), "-5S"},
      {"int", snbt(TagInt, Bytes{}.i32(-70000)), "-70000"},
      {"long", snbt(TagLong, Bytes{}.i64(1LL << 40)), "1099511627776L"},
      {"float", snbt(TagFloat, Bytes{}.f32(1.5f)), "1.5000000000F"},
      {"float rounded from 32 bits", snbt(TagFloat, Bytes{}.f32(0.1f)), "0.1000000015F"},
      {"float NaN", snbt(TagFloat, Bytes{}.f32(nanF)), "NaNF"},
      {"double", snbt(TagDouble, Bytes{}.f64(-0.1)), "-0.1000000000D"},
      {"double +Inf", snbt(TagDouble, Bytes{}.f64(inf)), "+InfD"},
      {"double -Inf", snbt(TagDouble, Bytes{}.f64(-inf)), "-InfD"},
      {"byte array", snbt(TagByteArray, Bytes{}.i32(2).u8(0).u8(200)), "[B;0B,200B]"},
      {"int array", snbt(TagIntArray, Bytes{}.i32(2).i32(1).i32(-2)), "[I;1I,-2I]"},
      {"long array", snbt(TagLongArray, Bytes{}.i32(1).i64(-3)), "[L;-3L]"},
      {"empty long array", snbt(TagLongArray, Bytes{}.i32(0)), "[L;]"},
      {"list", snbt(TagList, Bytes{}.list(TagShort, 2).i16(1).i16(2)), "[1S,2S]"},
      {"list of compounds", snbt(TagList, Bytes{}.list(TagCompound, 2).end().tag(TagInt, "n").i32(1).end()),
       "[{},{n:1}]"},
      {"bare string", snbt(TagString, Bytes{}.str("minecraft.a-b_c+1")), "minecraft.a-b_c+1"},
      {"empty string", snbt(TagString, Bytes{}.str("")), ""},
      {"colon needs quotes", snbt(TagString, Bytes{}.str("minecraft:chat")), R"("minecraft:chat")"},
      {"one single quote", snbt(TagString, Bytes{}.str("it's")), R"("it's")"},
      {"two double quotes", snbt(TagString, Bytes{}.str(R"(say "hi")")), R"('say "hi"')"},
      {"escapes in double quotes", snbt(TagString, Bytes{}.str(R"(a\'")")), R"("a\\'\"")"},
      {"escapes in single quotes", snbt(TagString, Bytes{}.str(R"('\"")")), R"('\'\\""')"},
      {"names are strings", snbt(TagCompound, Bytes{}.tag(TagInt, "a b").i32(1).tag(TagInt, "").i32(2).end()),
       R"({"a b":1,:2})"},
      {"nothing captured", RawMessage{}.String(), ""},
      {"truncated", snbt(TagInt, Bytes{}.u8(1)), "<Invalid: unexpected EOF>"},
      {"truncated compound", snbt(TagCompound, Bytes{}.tag(TagInt, "a").i32(1)), "<Invalid: EOF>"},
      {"unknown kind", snbt(13, Bytes{}), "<Invalid: unknown to read 0x0d>"},
      {"unknown element kind", snbt(TagList, Bytes{}.list(TagEnd, 1)), "<Invalid: unknown to read 0x00>"},
  };
  for (const auto& c : cases) {
    // One side is a std::string, so this compares contents and not pointers.
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

}  // namespace
