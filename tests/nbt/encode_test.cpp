/*
 * Pins the NBT encoder down to exact bytes: a value goes through marshal, and the result must
 * equal a byte string put together by hand with the Bytes builder. The records declared between
 * the tests carry an nbtFields table that ties keys to members, and the tests vary options,
 * nesting and clashing keys in those tables. Refused values are compared by their full error text.
 * Some tests also decode, either to get the written record back or to see which member a key
 * reaches.
 */
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "nbt/nbt.h"

namespace {

using nbt_test::Bytes;
using nbt_test::root;
using namespace nbt;

template <class T>
std::vector<uint8_t> marshal(const T& v, std::string_view name = "") {
  // A failed encode is reported here but does not stop the test, since the fatal ASSERT forms need
  // a function returning void. The caller then compares whatever bytes were written so far.
  std::vector<uint8_t> out;
  base::Error e = Marshal(out, v, name);
  EXPECT_TRUE(e.ok()) << e.text();
  return out;
}

template <class T>
std::string marshalError(const T& v) {
  std::vector<uint8_t> out;
  return Marshal(out, v).text();
}

TEST(Encode, TagFollowsTheType) {
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    Bytes want;
  };
  // The marshal calls run while this array is built, so an encoding error shows up before the loop
  // and without a case name. Wanted numbers are given as bit patterns: uint16 65535 and int16 -1
  // are both FF FF, and int8 -1 is the byte 0xFF.
  const Case cases[] = {
      {"bool", marshal(true, "b"), Bytes{}.tag(TagByte, "b").u8(1)},
      {"uint8", marshal(uint8_t{200}), Bytes{}.tag(TagByte, "").u8(200)},
      {"int16", marshal(int16_t{-2}), Bytes{}.tag(TagShort, "").i16(-2)},
      {"uint16", marshal(uint16_t{65535}), Bytes{}.tag(TagShort, "").i16(-1)},
      {"int32", marshal(int32_t{7}), Bytes{}.tag(TagInt, "").i32(7)},
      {"int64", marshal(int64_t{-7}), Bytes{}.tag(TagLong, "").i64(-7)},
      {"float", marshal(1.5f), Bytes{}.tag(TagFloat, "").f32(1.5f)},
      {"double", marshal(0.1), Bytes{}.tag(TagDouble, "").f64(0.1)},
      {"string", marshal(std::string("hé")), Bytes{}.tag(TagString, "").str("hé")},
      {"bytes", marshal(std::vector<int8_t>{-1, 2}), Bytes{}.tag(TagByteArray, "").i32(2).u8(0xFF).u8(2)},
      {"bools", marshal(std::vector<bool>{true, false}), Bytes{}.tag(TagByteArray, "").i32(2).u8(1).u8(0)},
      {"ints", marshal(std::array<int32_t, 2>{1, -1}), Bytes{}.tag(TagIntArray, "").i32(2).i32(1).i32(-1)},
      {"longs", marshal(std::vector<int64_t>{3}), Bytes{}.tag(TagLongArray, "").i32(1).i64(3)},
      {"shorts", marshal(std::vector<int16_t>{3}), Bytes{}.tag(TagList, "").list(TagShort, 1).i16(3)},
      {"strings", marshal(std::vector<std::string>{"a"}), Bytes{}.tag(TagList, "").list(TagString, 1).str("a")},
      {"empty strings", marshal(std::vector<std::string>{}), Bytes{}.tag(TagList, "").list(TagString, 0)},
      {"empty generic list", marshal(List{}), Bytes{}.tag(TagList, "").list(TagEnd, 0)},
      {"nested", marshal(std::vector<std::vector<int32_t>>{{1}}),
       Bytes{}.tag(TagList, "").list(TagIntArray, 1).i32(1).i32(1)},
      {"absent optional", marshal(std::optional<int16_t>{}), Bytes{}.tag(TagShort, "").i16(0)},
      {"present optional", marshal(std::optional<int16_t>{5}), Bytes{}.tag(TagShort, "").i16(5)},
      {"map", marshal(std::map<std::string, int8_t>{{"a", 1}, {"b", 2}}),
       root().tag(TagByte, "a").u8(1).tag(TagByte, "b").u8(2).end()},
      // A generic list keeps its kind: a TagList of bytes or ints read into
      // the tree is written back as a TagList, not as an array.
      {"generic byte list", marshal(List{int8_t{1}, int8_t{2}}), Bytes{}.tag(TagList, "").list(TagByte, 2).u8(1).u8(2)},
      {"generic int list", marshal(List{int32_t{1}}), Bytes{}.tag(TagList, "").list(TagInt, 1).i32(1)},
      {"generic int array", marshal(Value(std::vector<int32_t>{1})), Bytes{}.tag(TagIntArray, "").i32(1).i32(1)},
      {"empty raw", marshal(RawMessage{}), Bytes{}.u8(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want.b) << c.name;
  }
}

struct Pos {
  int32_t X = 0, Y = 0;
  // Each entry pairs a key with a member pointer. The entries have different types, hence a tuple,
  // and their order is the order of the written keys.
  static constexpr auto nbtFields() { return std::make_tuple(field("x", &Pos::X), field("y", &Pos::Y)); }
  bool operator==(const Pos&) const = default;
};

struct Entity {
  std::string Id;
  // Absent and zero are different states here: OmitEmpty drops an absent Age but keeps one that
  // holds 0.
  std::optional<int64_t> Age;
  // Same C++ type as Tags, but the AsList option on its entry makes it a TagList of TagInt where
  // Tags becomes a TagIntArray.
  std::vector<int32_t> Motion;
  std::vector<int32_t> Tags;
  Pos At;
  std::vector<Pos> Path;
  std::map<std::string, std::string> Attrs;
  int32_t Hidden = 0;  // not in the table
  bool Flag = false;
  static constexpr auto nbtFields() {
    return std::make_tuple(field("id", &Entity::Id), field("age", &Entity::Age, OmitEmpty),
                           field("motion", &Entity::Motion, AsList), field("tags", &Entity::Tags, OmitEmpty),
                           field("at", &Entity::At, OmitEmpty), field("path", &Entity::Path),
                           field("attrs", &Entity::Attrs, OmitEmpty), field("flag", &Entity::Flag, OmitEmpty));
  }
  // Written out instead of defaulted because Hidden must not count: it is never encoded, so a
  // decoded copy has 0 where the source had 3, and a defaulted comparison would fail the round
  // trip.
  bool operator==(const Entity& o) const {
    return Id == o.Id && Age == o.Age && Motion == o.Motion && Tags == o.Tags && At == o.At && Path == o.Path &&
           Attrs == o.Attrs && Flag == o.Flag;
  }
};

TEST(Encode, RecordsInTableOrderWithOptions) {
  Entity e;
  e.Id = "pig";
  e.Motion = {1, 2};
  // Empty optional, empty list, empty map and false are left out with
  // omitempty; a record never counts as empty; the list option turns an
  // int array into a list of ints; a member outside the table is not written.
  Bytes want = root()
                   .tag(TagString, "id").str("pig")
                   .tag(TagList, "motion").list(TagInt, 2).i32(1).i32(2)
                   .tag(TagCompound, "at").tag(TagInt, "x").i32(0).tag(TagInt, "y").i32(0).end()
                   .tag(TagList, "path").list(TagCompound, 0)
                   .end();
  EXPECT_EQ(marshal(e), want.b);

  e.Age = 0;  // present, so not empty
  e.Tags = {5};
  e.Path = {{1, 2}};
  e.Attrs = {{"k", "v"}};
  e.Flag = true;
  e.Hidden = 3;
  std::vector<uint8_t> out = marshal(e, "ent");
  Entity back;
  // Strict decoding refuses a key that the table lacks, so the round trip also shows that the
  // encoder wrote no stray key.
  Decoder d(out);
  auto name = d.DisallowUnknownFields().Decode(back);
  // Has to be fatal, as the next check dereferences the result.
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "ent");
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.Hidden, 0);
}

TEST(Encode, Errors) {
  // The list option on a string compiles and is refused only when a value is encoded.
  struct BadList {
    std::string S;
    static constexpr auto nbtFields() { return std::make_tuple(field("s", &BadList::S, AsList)); }
  };
  struct HasValue {
    Value V;
    static constexpr auto nbtFields() { return std::make_tuple(field("v", &HasValue::V)); }
  };
  // The wording depends on where the value sits: an empty Value reads "encode" under a record
  // field, "encoding" under a map key, and gives a different message at the top level.
  EXPECT_EQ(marshalError(BadList{"x"}), "invalid use of ,list struct tag, trying to encode string as TagList");
  EXPECT_EQ(marshalError(HasValue{}), "encode \"v\" error: unsupport type interface {}");
  EXPECT_EQ(marshalError(std::map<std::string, Value>{{"k", Value{}}}),
            "encoding \"k\" error: unsupport type interface {}");
  EXPECT_EQ(marshalError(Value{}), "unsupported type 0x0");
  // A generic list whose elements differ in kind could not be read back.
  EXPECT_EQ(marshalError(List{int32_t{1}, std::string("x")}), "list element has tag 0x08, but the list holds 0x03");
  // NBT stores a string's length in 16 bits, so 65535 bytes is the limit and 70000 cannot be
  // expressed.
  EXPECT_EQ(marshalError(std::string(70000, 'x')), "string of 70000 bytes is too long for NBT");
}

// A byte order everything survives: the generic tree of an input, written
// again, gives the input (its compounds' keys in sorted order).
TEST(Encode, GenericTreeRoundTrips) {
  // Keys must stay in sorted order here, or the rewritten bytes differ. Pairs such as "a" with
  // "yb" and "i" with "y" hold the same element kind once as an array and once as a list, which
  // the tree has to keep apart.
  Bytes in = root()
                 .tag(TagByteArray, "a").i32(2).u8(0).u8(255)
                 .tag(TagByte, "b").u8(0x80)
                 .tag(TagCompound, "c").tag(TagList, "l").list(TagLongArray, 1).i32(1).i64(-2).end()
                 .tag(TagDouble, "d").f64(-0.0)
                 .tag(TagFloat, "f").f32(3.25f)
                 .tag(TagIntArray, "i").i32(0)
                 .tag(TagList, "ls").list(TagCompound, 2).tag(TagShort, "s").i16(1).end().end()
                 .tag(TagString, "s").str("")
                 .tag(TagList, "y").list(TagInt, 2).i32(1).i32(2)
                 .tag(TagList, "yb").list(TagByte, 1).u8(9)
                 .tag(TagList, "yl").list(TagLong, 1).i64(9)
                 .tag(TagList, "z").list(TagEnd, 0)
                 .end();
  Value v;
  ASSERT_TRUE(Unmarshal(in, v).ok());
  // Comparing bytes is stricter than comparing values: -0.0 equals 0.0 as a double, but its sign
  // bit would show here.
  EXPECT_EQ(marshal(v), in.b);
}

// Embedded in Derived, where each of its three keys meets a rival: "a" and "b" one level further
// out, "c" at the same depth in Other.
struct Base {
  int32_t A = 0, B = 0, C = 0;
  static constexpr auto nbtFields() {
    return std::make_tuple(field("a", &Base::A), named("b", &Base::B), field("c", &Base::C));
  }
};
struct Other {
  int32_t C = 0;
  static constexpr auto nbtFields() { return std::make_tuple(field("c", &Other::C)); }
};
struct Derived {
  Base Inner;
  std::optional<Other> More;
  int32_t A = 0;
  int32_t B2 = 0;
  static constexpr auto nbtFields() {
    return std::make_tuple(embed(&Derived::Inner), embed(&Derived::More), field("a", &Derived::A),
                           named("b", &Derived::B2));
  }
};

TEST(Encode, EmbeddedFieldsAndDominance) {
  // "a" and "b": the outer fields are shallower than the embedded ones.
  // "c": two embedded fields at the same depth, both declared: neither
  // takes part.
  Derived d;
  // None of these three numbers may reach the output.
  d.Inner = {1, 2, 3};
  d.A = 10;
  d.B2 = 20;
  Bytes want = root().tag(TagInt, "a").i32(10).tag(TagInt, "b").i32(20).end();
  // More is absent here and "c" is still left out, so the clash is settled by the types and not by
  // which optional happens to be set.
  EXPECT_EQ(marshal(d), want.b);

  Derived back;
  // With "c" dropped from the table, the 6 has nowhere to go. It is ignored because strict mode is
  // off, and it does not bring More into being.
  ASSERT_TRUE(Unmarshal(root().tag(TagInt, "a").i32(5).tag(TagInt, "c").i32(6).end(), back).ok());
  EXPECT_EQ(back.A, 5);
  EXPECT_EQ(back.Inner.A, 0);
  EXPECT_EQ(back.Inner.C, 0);
  EXPECT_FALSE(back.More.has_value());
}

// Shares the key "x" with Untagged at equal depth, but through field where Untagged uses named.
// That difference alone lets this one win.
struct Tagged {
  int32_t X = 0;
  static constexpr auto nbtFields() { return std::make_tuple(field("x", &Tagged::X)); }
};
struct Untagged {
  int32_t X = 0, Y = 0;
  static constexpr auto nbtFields() { return std::make_tuple(named("x", &Untagged::X), named("y", &Untagged::Y)); }
};
struct Both {
  Untagged U;
  std::optional<Tagged> T;
  static constexpr auto nbtFields() { return std::make_tuple(embed(&Both::U), embed(&Both::T)); }
};

TEST(Encode, DeclaredKeyWinsAmongEquals) {
  Both b;
  // The 1 must not be written, even while T is absent: the losing "x" does not step in for the
  // winner.
  b.U = {1, 2};
  // The absent optional embedded record is skipped as a whole.
  EXPECT_EQ(marshal(b), root().tag(TagInt, "y").i32(2).end().b);
  b.T = Tagged{9};
  // "y" comes first because U is embedded ahead of T.
  EXPECT_EQ(marshal(b), root().tag(TagInt, "y").i32(2).tag(TagInt, "x").i32(9).end().b);

  Both back;
  // Decoding "x" has to create the absent T before it can store the 4, and must leave U alone.
  ASSERT_TRUE(Unmarshal(root().tag(TagInt, "x").i32(4).end(), back).ok());
  ASSERT_TRUE(back.T.has_value());
  EXPECT_EQ(back.T->X, 4);
  EXPECT_EQ(back.U.X, 0);
}

struct Color {
  uint8_t R = 0, G = 0, B = 0;
  // Having this method makes the type a TagString instead of a compound. Red 1 is an arbitrary
  // trigger for the failure path, whose text must come through Marshal unchanged.
  base::Result<std::string> MarshalText() const {
    if (R == 1) return base::Error("no text for 1");
    return fmt::format("#{:02x}{:02x}{:02x}", R, G, B);
  }
};

TEST(Encode, TextTypesWriteStrings) {
  // 255, 0 and 16 become ff, 00 and 10; the zero padding keeps two digits per channel.
  EXPECT_EQ(marshal(Color{255, 0, 16}), Bytes{}.tag(TagString, "").str("#ff0010").b);
  EXPECT_EQ(marshalError(Color{1, 0, 0}), "no text for 1");
}

}  // namespace
