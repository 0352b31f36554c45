#include <array>
#include <functional>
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

using DecodeFn = std::function<base::Error(std::span<const uint8_t>)>;

template <class T>
DecodeFn into() {
  return [](std::span<const uint8_t> in) {
    T v{};
    return Unmarshal(in, v);
  };
}

// A root tag named "" of the given kind, with the payload the caller appends.
Bytes tagged(uint8_t id) { return Bytes{}.tag(id, ""); }

const std::string kRoot = "nbt: fail to decode tag \"\": ";

struct Inner {
  int32_t X = 0;
  std::string Name;
  static constexpr auto nbtFields() {
    return std::make_tuple(field("x", &Inner::X), field("name", &Inner::Name));
  }
};

struct Outer {
  int16_t Count = 0;
  std::vector<Inner> Items;
  std::optional<Inner> Child;
  static constexpr auto nbtFields() {
    return std::make_tuple(field("count", &Outer::Count), field("items", &Outer::Items),
                           field("child", &Outer::Child));
  }
};

TEST(Decode, LoneEndIsErrENDForEveryTarget) {
  const std::vector<std::pair<const char*, DecodeFn>> targets = {
      {"int32", into<int32_t>()}, {"string", into<std::string>()}, {"record", into<Outer>()},
      {"map", into<std::map<std::string, int32_t>>()}, {"generic", into<Value>()},
      {"list", into<std::vector<int8_t>>()}, {"raw", into<RawMessage>()},
  };
  const uint8_t end[] = {0};
  for (const auto& [name, fn] : targets) {
    base::Error e = fn(end);
    EXPECT_EQ(e.text(), kRoot + "unexpected TAG_End") << name;
    EXPECT_TRUE(e.is(kErrEND)) << name;
  }
  RawMessage raw{TagInt, {1, 2, 3, 4}};
  EXPECT_TRUE(Unmarshal(end, raw).is(kErrEND));
  EXPECT_EQ(raw.Type, TagInt);  // left as it was
  RawMessage fresh;
  EXPECT_TRUE(Unmarshal(end, fresh).is(kErrEND));
  EXPECT_EQ(fresh.Type, TagEnd);
}

TEST(Decode, CompressedInputIsNamed) {
  const uint8_t gzip[] = {0x1f, 0x8b, 0x08, 0x00};
  const uint8_t zlib[] = {0x78, 0x9c, 0x01};
  Value v;
  EXPECT_EQ(Unmarshal(gzip, v).text(),
            "nbt: unknown Tag 0x1f, which seems like gzip header and you should uncompress it first");
  EXPECT_EQ(Unmarshal(zlib, v).text(),
            "nbt: unknown Tag 0x78, which seems like zlib header and you should uncompress it first");
}

TEST(Decode, ByteIsSignExtendedThenCut) {
  Bytes ff = tagged(TagByte).u8(0xFF);
  int8_t i8 = 0;
  bool b = false;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  ASSERT_TRUE(Unmarshal(ff, i8).ok());
  ASSERT_TRUE(Unmarshal(ff, b).ok());
  ASSERT_TRUE(Unmarshal(ff, u8).ok());
  ASSERT_TRUE(Unmarshal(ff, u16).ok());
  ASSERT_TRUE(Unmarshal(ff, i64).ok());
  EXPECT_EQ(i8, -1);
  EXPECT_TRUE(b);
  EXPECT_EQ(u8, 255);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(i64, -1);

  Bytes zero = tagged(TagByte).u8(0);
  ASSERT_TRUE(Unmarshal(zero, b).ok());
  EXPECT_FALSE(b);

  int32_t i32 = 0;
  ASSERT_TRUE(Unmarshal(tagged(TagShort).i16(-2), i32).ok());
  EXPECT_EQ(i32, -2);
  uint32_t u32 = 0;
  ASSERT_TRUE(Unmarshal(tagged(TagInt).i32(-1), u32).ok());
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  uint64_t u64 = 0;
  ASSERT_TRUE(Unmarshal(tagged(TagLong).i64(-5), u64).ok());
  EXPECT_EQ(u64, static_cast<uint64_t>(-5));
  double d = 0;
  ASSERT_TRUE(Unmarshal(tagged(TagFloat).f32(1.5f), d).ok());
  EXPECT_EQ(d, 1.5);
}

struct ErrorCase {
  const char* name;
  Bytes in;
  DecodeFn decode;
  std::string want;  // after the "nbt: fail to decode tag \"\": " prefix
};

TEST(Decode, MismatchAndLengthErrors) {
  const ErrorCase cases[] = {
      {"short into int8", tagged(TagShort).i16(1), into<int8_t>(), "cannot parse TagShort as int8"},
      {"int into int16", tagged(TagInt).i32(1), into<int16_t>(), "cannot parse TagInt as int16"},
      {"long into int32", tagged(TagLong).i64(1), into<int32_t>(), "cannot parse TagLong as int32"},
      {"byte into string", tagged(TagByte).u8(1), into<std::string>(), "cannot parse TagByte as string"},
      {"double into float", tagged(TagDouble).f64(1), into<float>(), "cannot parse TagDouble as float32"},
      {"float into int", tagged(TagFloat).f32(1), into<int32_t>(), "cannot parse TagFloat as int32"},
      {"string into int", tagged(TagString).str("x"), into<int32_t>(), "cannot parse TagString as int32"},
      {"list into string", tagged(TagList).list(TagByte, 0), into<std::string>(), "cannot parse TagList as string"},
      {"compound into slice", tagged(TagCompound).end(), into<std::vector<int32_t>>(),
       "cannot parse TagCompound as slice"},
      {"compound into int-keyed map", tagged(TagCompound).end(), into<std::map<int32_t, std::string>>(),
       "cannot parse TagCompound as map[int32]string"},
      {"byte array into int32 slice", tagged(TagByteArray).i32(0), into<std::vector<int32_t>>(),
       "cannot parse TagByteArray to slice of int32"},
      {"byte array into array", tagged(TagByteArray).i32(0), into<std::array<uint8_t, 4>>(),
       "cannot parse TagByteArray to [4]uint8"},
      {"int array into short array", tagged(TagIntArray).i32(2).i32(1).i32(2), into<std::array<int32_t, 3>>(),
       "cannot parse TagIntArray to [3]int32, length not match"},
      {"int array into string", tagged(TagIntArray).i32(0), into<std::string>(),
       "cannot parse TagIntArray to string, it must be a slice"},
      {"int array into int8 slice", tagged(TagIntArray).i32(0), into<std::vector<int8_t>>(),
       "cannot parse TagIntArray to []int8"},
      {"long array into int32 slice", tagged(TagLongArray).i32(0), into<std::vector<int32_t>>(),
       "cannot parse TagLongArray to []int32"},
      {"long array into array", tagged(TagLongArray).i32(0), into<std::array<int64_t, 0>>(),
       "cannot parse TagLongArray to [0]int64, it must be a slice"},
      {"list longer than array", tagged(TagList).list(TagInt, 3).i32(1).i32(2).i32(3),
       into<std::array<int32_t, 2>>(), "TagList has len 3, but array [2]int32 only has len 2"},
      {"unknown tag id", tagged(13), into<Value>(), "unknown Tag 0x0d"},
      {"unknown list element", tagged(TagList).list(0x2A, 1), into<std::vector<Value>>(), "unknown Tag 0x2a"},
      {"list of End with one element", tagged(TagList).list(TagEnd, 1), into<std::vector<int32_t>>(),
       "unexpected TAG_End"},
      {"negative byte array", tagged(TagByteArray).i32(-1), into<std::vector<uint8_t>>(),
       "byte array len less than 0"},
      {"negative list", tagged(TagList).list(TagInt, -1), into<std::vector<int32_t>>(), "list length less than 0"},
      {"negative string", tagged(TagString).i16(-32768), into<std::string>(), "string length less than 0"},
      {"negative int array", tagged(TagIntArray).i32(-1), into<std::vector<int32_t>>(),
       "int array len less than 0"},
      {"negative long array", tagged(TagLongArray).i32(-7), into<std::vector<int64_t>>(),
       "long array len less than 0"},
      // End of input: "EOF" when nothing of the item was there, "unexpected EOF" when part was.
      {"missing int", tagged(TagInt), into<int32_t>(), "EOF"},
      {"half an int", tagged(TagInt).u8(0).u8(0), into<int32_t>(), "unexpected EOF"},
      {"string cut short", tagged(TagString).i16(5).u8('a'), into<std::string>(), "unexpected EOF"},
      {"compound without End", tagged(TagCompound).tag(TagByte, "a").u8(1), into<Value>(), "EOF"},
      {"second list element missing", tagged(TagList).list(TagShort, 2).i16(1), into<std::vector<int16_t>>(), "EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.in).text(), kRoot + c.want) << c.name;
  }
}

TEST(Decode, RootHeaderFailures) {
  Value v;
  EXPECT_EQ(Unmarshal(std::span<const uint8_t>(), v).text(), "nbt: EOF");
  EXPECT_EQ(Unmarshal(Bytes{}.u8(TagInt).u8(0), v).text(), "nbt: unexpected EOF");
  EXPECT_EQ(Unmarshal(Bytes{}.u8(TagInt).i16(-1), v).text(), "nbt: string length less than 0");
}

TEST(Decode, RecordFieldsKeysAndUnknowns) {
  // Keys match exactly first, then without regard to case; unknown keys of
  // every kind are skipped; keys that are absent keep their values.
  Bytes in = root()
                 .tag(TagShort, "COUNT").i16(7)
                 .tag(TagByteArray, "u1").i32(3).u8(1).u8(2).u8(3)
                 .tag(TagList, "u2").list(TagCompound, 2).tag(TagInt, "q").i32(1).end().end()
                 .tag(TagLongArray, "u3").i32(1).i64(9)
                 .tag(TagIntArray, "u4").i32(2).i32(1).i32(2)
                 .tag(TagList, "u5").list(TagList, 1).list(TagDouble, 1).f64(2.5)
                 .tag(TagCompound, "u6").tag(TagString, "s").str("x").end()
                 .tag(TagList, "u7").list(TagByte, -3)  // a negative count skips nothing
                 .tag(TagCompound, "child").tag(TagString, "Name").str("kid").end()
                 .end();
  Outer o;
  o.Child = Inner{42, "old"};
  o.Items = {Inner{1, "keep"}};
  size_t used = 0;
  base::Error e = Unmarshal(in, o, &used);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(used, in.b.size());
  EXPECT_EQ(o.Count, 7);
  ASSERT_TRUE(o.Child.has_value());
  EXPECT_EQ(o.Child->X, 42);
  EXPECT_EQ(o.Child->Name, "kid");
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "keep");

  // The same input with unknown fields disallowed stops at the first one.
  Outer strict;
  EXPECT_EQ(Unmarshal(in, strict, nullptr, true).text(), kRoot + "unknown field \"u1\"");
}

TEST(Decode, ErrorTextIsThePathToTheFailingTag) {
  // Lists add no level; records and maps add one each.
  Bytes in = root()
                 .tag(TagCompound, "reg")
                 .tag(TagList, "value").list(TagCompound, 2)
                 .tag(TagInt, "x").i32(1).end()
                 .tag(TagString, "name").str("a").tag(TagByte, "foo").u8(1).end()
                 .end()
                 .end();
  std::map<std::string, Outer> strictTarget;
  struct Reg {
    std::vector<Inner> Value;
    static constexpr auto nbtFields() { return std::make_tuple(field("value", &Reg::Value)); }
  };
  std::map<std::string, Reg> m;
  base::Error e = Unmarshal(in, m, nullptr, true);
  EXPECT_EQ(e.text(), kRoot + "fail to decode tag \"reg\": fail to decode tag \"value\": unknown field \"foo\"");

  Bytes mismatch = root().tag(TagCompound, "reg").tag(TagList, "value").list(TagCompound, 1)
                       .tag(TagString, "x").str("no").end().end().end();
  e = Unmarshal(mismatch, m);
  EXPECT_EQ(e.text(), kRoot + "fail to decode tag \"reg\": fail to decode tag \"value\": "
                              "fail to decode tag \"x\": cannot parse TagString as int32");
}

TEST(Decode, NamesInErrorsAreQuoted) {
  Bytes in = root().tag(TagByte, "a\"b\\c\n\x01\xff").u8(1).end();
  Inner rec;
  EXPECT_EQ(Unmarshal(in, rec, nullptr, true).text(), kRoot + R"(unknown field "a\"b\\c\n\x01\xff")");
}

TEST(Decode, CaseFoldingReachesBeyondAscii) {
  struct Rec {
    int8_t Kelvin = 0, Sigma = 0;
    static constexpr auto nbtFields() {
      return std::make_tuple(field("k", &Rec::Kelvin), field("\xcf\x83", &Rec::Sigma));  // σ
    }
  };
  Bytes in = root().tag(TagByte, "\xe2\x84\xaa").u8(1)  // KELVIN SIGN
                 .tag(TagByte, "\xce\xa3").u8(2)         // Σ
                 .end();
  Rec r;
  ASSERT_TRUE(Unmarshal(in, r, nullptr, true).ok());
  EXPECT_EQ(r.Kelvin, 1);
  EXPECT_EQ(r.Sigma, 2);
}

TEST(Decode, ListsReplaceSlicesAndFillArraysInPlace) {
  std::vector<int32_t> slice = {9, 9, 9, 9};
  ASSERT_TRUE(Unmarshal(tagged(TagList).list(TagInt, 2).i32(1).i32(2), slice).ok());
  EXPECT_EQ(slice, (std::vector<int32_t>{1, 2}));

  std::array<int32_t, 4> arr = {9, 9, 9, 9};
  ASSERT_TRUE(Unmarshal(tagged(TagList).list(TagInt, 2).i32(1).i32(2), arr).ok());
  EXPECT_EQ(arr, (std::array<int32_t, 4>{1, 2, 9, 9}));

  std::vector<std::string> empty = {"x"};
  ASSERT_TRUE(Unmarshal(tagged(TagList).list(TagEnd, 0), empty).ok());
  EXPECT_TRUE(empty.empty());

  std::vector<int64_t> wide;
  ASSERT_TRUE(Unmarshal(tagged(TagIntArray).i32(2).i32(-1).i32(3), wide).ok());
  EXPECT_EQ(wide, (std::vector<int64_t>{-1, 3}));

  std::array<int32_t, 2> fixed{};
  ASSERT_TRUE(Unmarshal(tagged(TagIntArray).i32(2).i32(5).i32(6), fixed).ok());
  EXPECT_EQ(fixed, (std::array<int32_t, 2>{5, 6}));

  std::vector<uint64_t> longs;
  ASSERT_TRUE(Unmarshal(tagged(TagLongArray).i32(1).i64(-1), longs).ok());
  EXPECT_EQ(longs, (std::vector<uint64_t>{~0ull}));

  std::vector<int8_t> bytes;
  ASSERT_TRUE(Unmarshal(tagged(TagByteArray).i32(2).u8(0x80).u8(1), bytes).ok());
  EXPECT_EQ(bytes, (std::vector<int8_t>{-128, 1}));
}

TEST(Decode, MapsKeepTheLaterDuplicate) {
  std::map<std::string, int32_t> m = {{"old", 1}};
  Bytes in = root().tag(TagInt, "a").i32(1).tag(TagShort, "a").i16(2).end();
  ASSERT_TRUE(Unmarshal(in, m).ok());
  EXPECT_EQ(m, (std::map<std::string, int32_t>{{"old", 1}, {"a", 2}}));

  std::unordered_map<std::string, std::string> u;
  EXPECT_EQ(Unmarshal(root().tag(TagInt, "n").i32(1).end(), u).text(),
            kRoot + "fail to decode tag \"n\": cannot parse TagInt as string");
}

// A root compound with a tag of every kind.
Bytes everyKind() {
  return root()
      .tag(TagByte, "b").u8(0xFE)
      .tag(TagShort, "s").i16(-3)
      .tag(TagInt, "i").i32(70000)
      .tag(TagLong, "l").i64(-1)
      .tag(TagFloat, "f").f32(0.25f)
      .tag(TagDouble, "d").f64(-2.5)
      .tag(TagByteArray, "ba").i32(2).u8(1).u8(255)
      .tag(TagString, "str").str("hi")
      .tag(TagList, "list").list(TagString, 2).str("x").str("y")
      .tag(TagCompound, "c").tag(TagInt, "n").i32(1).end()
      .tag(TagIntArray, "ia").i32(1).i32(-9)
      .tag(TagLongArray, "la").i32(1).i64(1LL << 40)
      .end();
}

TEST(Decode, GenericTreeTakesEveryKind) {
  Bytes in = everyKind();
  Value v;
  ASSERT_TRUE(Unmarshal(in, v).ok());
  Compound want = {
      {"b", int8_t{-2}},
      {"s", int16_t{-3}},
      {"i", int32_t{70000}},
      {"l", int64_t{-1}},
      {"f", 0.25f},
      {"d", -2.5},
      {"ba", std::vector<uint8_t>{1, 255}},
      {"str", std::string("hi")},
      {"list", List{std::string("x"), std::string("y")}},
      {"c", Compound{{"n", int32_t{1}}}},
      {"ia", std::vector<int32_t>{-9}},
      {"la", std::vector<int64_t>{1LL << 40}},
  };
  EXPECT_EQ(v, Value(want));

  // Decoding into a field that already holds a value replaces it.
  std::map<std::string, Value> m = {{"x", Value(std::string("old"))}};
  ASSERT_TRUE(Unmarshal(root().tag(TagByte, "x").u8(1).end(), m).ok());
  EXPECT_EQ(m["x"], Value(int8_t{1}));
}

// A field of every kind, for decoding into typed targets.
struct AllKinds {
  int8_t B = 0;
  int16_t S = 0;
  int32_t I = 0;
  int64_t L = 0;
  float F = 0;
  double D = 0;
  std::vector<uint8_t> BA;
  std::string Str;
  std::vector<std::string> List;
  std::map<std::string, int32_t> C;
  std::vector<int32_t> IA;
  std::vector<int64_t> LA;
  static constexpr auto nbtFields() {
    return std::make_tuple(field("b", &AllKinds::B), field("s", &AllKinds::S), field("i", &AllKinds::I),
                           field("l", &AllKinds::L), field("f", &AllKinds::F), field("d", &AllKinds::D),
                           field("ba", &AllKinds::BA), field("str", &AllKinds::Str), field("list", &AllKinds::List),
                           field("c", &AllKinds::C), field("ia", &AllKinds::IA), field("la", &AllKinds::LA));
  }
};

// Every read of the decoder stops short somewhere in this input: each cut
// must end in the end-of-input error on every path (typed fields, the generic
// tree, skipping, capturing, stringifying), never in a value made up of what
// the input did not hold.
TEST(Decode, EveryCutOfEveryKindFails) {
  Bytes whole = everyKind();
  const std::pair<const char*, DecodeFn> paths[] = {
      {"typed", into<AllKinds>()},
      {"generic", into<Value>()},
      {"map of generic", into<std::map<std::string, Value>>()},
      {"skipped", into<Inner>()},
      {"raw", into<RawMessage>()},
      {"stringified",
       [](std::span<const uint8_t> in) {
         std::string s;
         Decoder d(in);
         uint8_t tag = 0;
         std::string_view name;
         if (base::Error e = d.readHeader(tag, name); !e.ok()) return e;
         return StringifiedMessage(d, tag, s);
       }},
  };
  for (const auto& [path, fn] : paths) {
    ASSERT_TRUE(fn(whole).ok()) << path;
    for (size_t n = 0; n < whole.b.size(); n++) {
      base::Error e = fn(std::span<const uint8_t>(whole.b).first(n));
      EXPECT_TRUE(e.is(base::kEOF) || e.is(base::kUnexpectedEOF))
          << path << ", cut after " << n << " bytes: " << (e.ok() ? "decoded" : e.text());
    }
  }
}

TEST(Decode, StopsAtTheEndOfTheTag) {
  Bytes in = root().tag(TagInt, "x").i32(3).end().u8(0xAA).u8(0xBB);
  Inner r;
  size_t used = 0;
  ASSERT_TRUE(Unmarshal(in, r, &used).ok());
  EXPECT_EQ(used, in.b.size() - 2);
  EXPECT_EQ(r.X, 3);

  Decoder d(in);
  auto name = d.Decode(r);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");
  EXPECT_EQ(d.remaining(), 2u);

  Bytes named = Bytes{}.tag(TagInt, "level").i32(1);
  int32_t n = 0;
  Decoder d2(named);
  auto rootName = d2.Decode(n);
  ASSERT_TRUE(rootName);
  EXPECT_EQ(*rootName, "level");
}

// Counts far beyond the input must fail with the end-of-input error, without
// first allocating what the count asks for (ASan would abort on a huge one).
TEST(Decode, HostileCountsDoNotAllocate) {
  constexpr int32_t kHuge = 0x7FFFFFFF;
  struct Big {
    std::array<int64_t, 64> pad{};
    static constexpr auto nbtFields() { return std::make_tuple(field("p", &Big::pad)); }
  };
  const ErrorCase cases[] = {
      {"byte array", tagged(TagByteArray).i32(kHuge).u8(1), into<std::vector<uint8_t>>(), "unexpected EOF"},
      {"int array", tagged(TagIntArray).i32(kHuge).i32(1), into<std::vector<int32_t>>(), "unexpected EOF"},
      {"long array", tagged(TagLongArray).i32(kHuge), into<std::vector<int64_t>>(), "EOF"},
      {"list of records", tagged(TagList).list(TagCompound, kHuge).end(), into<std::vector<Big>>(), "EOF"},
      {"list of lists", tagged(TagList).list(TagList, kHuge), into<std::vector<std::vector<int8_t>>>(), "EOF"},
      {"generic list", tagged(TagList).list(TagLong, kHuge).i64(1), into<Value>(), "EOF"},
      {"generic byte array", tagged(TagByteArray).i32(kHuge), into<Value>(), "EOF"},
      {"raw list", tagged(TagList).list(TagDouble, kHuge).i64(0), into<RawMessage>(), "unexpected EOF"},
      {"raw long array", tagged(TagLongArray).i32(kHuge).u8(0), into<RawMessage>(), "unexpected EOF"},
      {"raw nested lists", tagged(TagList).list(TagList, kHuge).list(TagByte, kHuge), into<RawMessage>(), "EOF"},
      {"skipped unknown key", root().tag(TagList, "zz").list(TagString, kHuge).i16(3).u8(1), into<Inner>(),
       "unexpected EOF"},
      {"long string", tagged(TagString).i16(0x7FFF).u8('a'), into<std::string>(), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.in).text(), kRoot + c.want) << c.name;
  }
}

struct Node {
  std::vector<Node> Kids;
  static constexpr auto nbtFields() { return std::make_tuple(field("k", &Node::Kids)); }
};

// n lists nested in one another, the innermost empty.
Bytes nestedLists(int n) {
  Bytes b = tagged(TagList);
  for (int i = 1; i < n; i++) b.list(TagList, 1);
  return b.list(TagEnd, 0);
}

// n compounds nested in one another under the key "k".
Bytes nestedCompounds(int n) {
  Bytes b = tagged(TagCompound);
  for (int i = 1; i < n; i++) b.tag(TagCompound, "k");
  for (int i = 0; i < n; i++) b.end();
  return b;
}

TEST(Decode, NestingIsBounded) {
  struct Target {
    const char* name;
    DecodeFn fn;
    int levelsAdded;  // by the target's own wrapping of the input
  };
  const Target targets[] = {
      {"generic", into<Value>(), 0},
      {"raw", into<RawMessage>(), 0},
      {"skipped as an unknown key",
       [](std::span<const uint8_t> in) {
         // Re-root the input as the key "zz" of a compound.
         Bytes b = root().u8(in[0]).str("zz").raw(in.subspan(3)).end();
         Inner r;
         return Unmarshal(b, r);
       },
       1},
      {"stringified", [](std::span<const uint8_t> in) {
         std::string s;
         Decoder d(in.subspan(3));
         base::Error e = StringifiedMessage(d, in[0], s);
         return e.ok() ? e : base::Error::wrap("nbt: ", e);
       }, 0},
  };
  for (const auto& [name, fn, added] : targets) {
    for (auto make : {nestedLists, nestedCompounds}) {
      EXPECT_TRUE(fn(make(kMaxDepth - added)).ok()) << name;
      // One more level fails, and so does input much deeper than any stack
      // could recurse through unbounded.
      for (int depth : {kMaxDepth - added + 1, 200000}) {
        base::Error e = fn(make(depth));
        EXPECT_TRUE(e.is(kTooDeep)) << name << ": " << e.text();
        EXPECT_EQ(e.text().rfind("nbt: ", 0), 0u) << name;
        EXPECT_NE(e.text().find("tag nesting deeper than 512 levels"), std::string::npos) << name;
      }
    }
  }
  // A record that holds itself.
  Node n;
  Bytes deep = tagged(TagCompound);
  for (int i = 0; i < 600; i++) deep.tag(TagList, "k").list(TagCompound, 1);
  base::Error e = Unmarshal(deep, n);
  EXPECT_TRUE(e.is(kTooDeep)) << e.text();
  EXPECT_EQ(e.text().rfind("nbt: fail to decode tag \"\": fail to decode tag \"k\": fail to decode tag \"k\": ", 0),
            0u);
}

TEST(Decode, LongNamesAreCutInErrorPaths) {
  std::string name(40000, 'n');
  name.resize(30000);
  Bytes in = tagged(TagCompound);
  for (int i = 0; i < 250; i++) in.tag(TagCompound, name);
  base::Error e = Unmarshal(in, *std::make_unique<Value>());
  EXPECT_TRUE(e.is(base::kEOF));
  EXPECT_LT(e.text().size(), 250u * 300u);
}

struct Color {
  uint8_t R = 0, G = 0, B = 0;
  base::Error UnmarshalText(std::string_view s) {
    if (s.size() != 7 || s[0] != '#') return base::Error("bad colour " + std::string(s));
    auto hex = [&](size_t i) { return static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)); };
    R = hex(1), G = hex(3), B = hex(5);
    return {};
  }
};

TEST(Decode, TextTypesReadFromStrings) {
  Color c;
  ASSERT_TRUE(Unmarshal(tagged(TagString).str("#ff8001"), c).ok());
  EXPECT_EQ(c.R, 0xFF);
  EXPECT_EQ(c.G, 0x80);
  EXPECT_EQ(c.B, 0x01);
  EXPECT_EQ(Unmarshal(tagged(TagString).str("red"), c).text(), kRoot + "bad colour red");
  EXPECT_EQ(Unmarshal(tagged(TagCompound).end(), c).text(), kRoot + "cannot decode TagCompound as string");
}

TEST(RawMessage, CapturesAnyKindAndDecodesLater) {
  Bytes payload = Bytes{}.tag(TagInt, "x").i32(8).tag(TagString, "name").str("n").tag(TagByte, "extra").u8(1).end();
  Bytes in = tagged(TagCompound).raw(payload);
  struct Holder {
    RawMessage Raw;
    static constexpr auto nbtFields() { return std::make_tuple(field("raw", &Holder::Raw)); }
  };
  RawMessage raw;
  ASSERT_TRUE(Unmarshal(in, raw).ok());
  EXPECT_EQ(raw.Type, TagCompound);
  EXPECT_EQ(raw.Data, payload.b);

  Inner rec;
  ASSERT_TRUE(raw.Unmarshal(rec).ok());  // the unknown "extra" is skipped
  EXPECT_EQ(rec.X, 8);
  EXPECT_EQ(rec.Name, "n");

  // Written again, header with its Type, then Data: the same bytes.
  std::vector<uint8_t> out;
  ASSERT_TRUE(Marshal(out, raw).ok());
  EXPECT_EQ(out, in.b);

  Holder h;
  ASSERT_TRUE(Unmarshal(root().tag(TagIntArray, "raw").i32(1).i32(7).end(), h).ok());
  EXPECT_EQ(h.Raw.Type, TagIntArray);
  EXPECT_EQ(h.Raw.Data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 7}));
  EXPECT_EQ(Unmarshal(tagged(TagList).list(TagEnd, 2), raw).text(), kRoot + "unknown to read 0x00");
}

}  // namespace
