/*
 * Tests the field types that are built from other fields, and the packets assembled from them.
 * Tuple, Opt, Ary and Option pass WriteTo and ReadFrom on to the fields they hold, so the tests
 * check the byte counts summed along the way and which layer adds its own text to an error.
 * Adapters made from named variables refer to them, so a temporary adapter can decode into the
 * caller's data. Packet::Scan and Marshal then run lists of such fields over a payload.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/packet/packet.h"

namespace net::packet {
namespace {

using Bytes = std::vector<uint8_t>;

// Also checks that the count WriteTo returns equals what reached the Builder, so each test that
// encodes covers the count too.
template <class F>
Bytes encode(const F& f) {
  Builder w;
  IOResult res = f.WriteTo(w);
  EXPECT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.n, static_cast<int64_t>(w.Len()));
  return Bytes(w.Bytes().begin(), w.Bytes().end());
}

TEST(Tuple, WritesInOrderAndReadsIntoReferences) {
  // 300 is 2 * 128 + 44, so the VarInt is 0xac (44 with the continuation bit) and then 0x02.
  EXPECT_EQ(encode(Tuple(VarInt(300), Boolean(true), String("a"))), (Bytes{0xac, 0x02, 0x01, 0x01, 'a'}));

  Bytes wire{0xac, 0x02, 0x01, 0x01, 'a'};
  Reader r(wire);
  VarInt v;
  Boolean b;
  String s;
  IOResult res = Tuple(v, b, s).ReadFrom(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.n, 5);
  EXPECT_EQ(v.V, 300);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "a");
}

// The star marks a field held by reference; the inner Tuple is a temporary held by value and has
// none. The returned count includes the bytes that a failing field used up: in the second case, 1
// for the VarInt and 2 of the 4 for the Int.
TEST(Tuple, ReadErrorNamesIndexAndTypeAndKeepsCause) {
  struct Case {
    Bytes wire;
    const char* text;
    const base::Kind* kind;
  } cases[] = {
      {{}, "decode tuple[0] *packet.VarInt error: EOF", &base::kEOF},
      {{0x01, 0x00, 0x00}, "decode tuple[1] *packet.Int error: unexpected EOF", &base::kUnexpectedEOF},
      {{0x01, 0x00, 0x00, 0x00, 0x01, 0x03, 'a'},
       "decode tuple[2] packet.Tuple error: decode tuple[0] *packet.String error: unexpected EOF",
       &base::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    Reader r(c.wire);
    VarInt v;
    Int i;
    String s;
    IOResult res = Tuple(v, i, Tuple(s)).ReadFrom(r);
    EXPECT_EQ(res.err.text(), c.text);
    EXPECT_TRUE(res.err.is(*c.kind));
    EXPECT_EQ(res.n, static_cast<int64_t>(c.wire.size()));
  }
}

// The slot shape: a Boolean "present", then fields that exist only when it
// is true. Has refers to the Boolean decoded just before it.
TEST(Opt, PresenceFollowsAFieldReadEarlier) {
  struct Case {
    Bytes wire;
    bool present;
    int32_t item;
    int8_t count;
    int64_t n;
  } cases[] = {
      {{0x01, 0x05, 0x03, 0xee}, true, 5, 3, 3},
      {{0x00, 0x05, 0x03}, false, -1, -1, 1},
  };
  for (const auto& c : cases) {
    Boolean present;
    // The -1 values show whether a field was written: with the flag false, both must survive
    // although 0x05 and 0x03 are waiting in the payload.
    VarInt item(-1);
    Byte count(-1);
    Reader r(c.wire);
    // The whole Tuple is built before anything is read, so Opt has to look at the flag when its
    // own turn comes, not when it is constructed.
    IOResult res = Tuple(present, Opt(present, Tuple(item, count))).ReadFrom(r);
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(present.V, c.present);
    EXPECT_EQ(item.V, c.item);
    EXPECT_EQ(count.V, c.count);
    EXPECT_EQ(res.n, c.n);
  }
}

TEST(Opt, HasForms) {
  bool yes = true, no = false;
  const bool* pyes = &yes;
  Boolean byes(true);
  // Each form of the condition must come down to one yes or no: the byte 0x07 is written, or
  // nothing at all.
  auto check = [](const auto& opt, bool present) {
    EXPECT_EQ(encode(opt), present ? Bytes{0x07} : Bytes{});
  };
  check(Opt(true, Byte(7)), true);
  check(Opt(false, Byte(7)), false);
  check(Opt(yes, Byte(7)), true);
  check(Opt(no, Byte(7)), false);
  check(Opt(&no, Byte(7)), false);
  check(Opt(&pyes, Byte(7)), true);  // a pointer to a pointer
  check(Opt(byes, Byte(7)), true);
  check(Opt([] { return false; }, Byte(7)), false);
  check(Opt([&] { return yes; }, Byte(7)), true);

  // Has held by reference is looked at when the field is written.
  bool later = false;
  Opt o(later, Byte(7));
  check(o, false);
  later = true;
  check(o, true);
}

TEST(Opt, FieldMayBeMadeByACallable) {
  int calls = 0;
  Int target(0);
  // The Tuple made here refers to target, so what is decoded into it outlives the temporary.
  auto make = [&] {
    ++calls;
    return Tuple(target);
  };
  Bytes wire{0, 0, 1, 0};
  Reader r(wire);
  Opt o(true, make);
  ASSERT_TRUE(o.ReadFrom(r).ok());
  EXPECT_EQ(target.V, 256);
  EXPECT_EQ(encode(o), wire);
  // One call for the read and one for the write: the field is made anew each time and not kept in
  // the Opt.
  EXPECT_EQ(calls, 2);

  // Errors pass through unwrapped.
  Reader empty(std::span<const uint8_t>{});
  IOResult res = Opt(true, target).ReadFrom(empty);
  EXPECT_EQ(res.err.text(), "EOF");
}

TEST(Ary, WireForm) {
  std::vector<VarInt> list{1, 300};
  EXPECT_EQ(encode(Ary(list)), (Bytes{0x02, 0x01, 0xac, 0x02}));
  // An empty list still writes its count.
  EXPECT_EQ(encode(Ary(std::vector<String>{})), Bytes{0x00});

  std::vector<String> names;
  Bytes wire{0x02, 0x01, 'a', 0x02, 'b', 'c'};
  Reader r(wire);
  IOResult res = Ary(names).ReadFrom(r);
  ASSERT_TRUE(res.ok());
  // 1 byte for the count, 2 for "a" and 3 for "bc".
  EXPECT_EQ(res.n, 6);
  EXPECT_EQ(names, (std::vector<String>{"a", "bc"}));
}

TEST(Ary, ReusesStorageWhenCapacitySuffices) {
  std::vector<Int> list;
  list.reserve(8);
  const Int* storage = list.data();
  Bytes wire{0x01, 0, 0, 0, 9};
  Reader r(wire);
  ASSERT_TRUE(Ary(list).ReadFrom(r).ok());
  EXPECT_EQ(list.data(), storage);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].V, 9);
}

// Bad counts fail with the error the first missing element gives (passed
// through unwrapped) and never size the list by the count.
TEST(Ary, BadCounts) {
  // A null err stands for a negative count, where the message has only to contain that word. The
  // huge count decodes to 2147483647 and the negative one to -1.
  struct Case {
    const char* name;
    Bytes wire;
    const char* err;
    size_t maxSize;
  } cases[] = {
      {"count with no elements", {0x02}, "EOF", 0},
      {"second element cut short", {0x02, 0, 0, 0, 1, 0, 0}, "unexpected EOF", 2},
      {"huge count", {0xff, 0xff, 0xff, 0xff, 0x07, 0, 0, 0, 1}, "EOF", 2},
      {"negative count", {0xff, 0xff, 0xff, 0xff, 0x0f}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Int> list;
    Reader r(c.wire);
    IOResult res = Ary(list).ReadFrom(r);
    ASSERT_FALSE(res.ok());
    if (c.err) {
      EXPECT_EQ(res.err.text(), c.err);
    } else {
      EXPECT_NE(res.err.text().find("negative"), std::string::npos) << res.err.text();
    }
    // maxSize is the number of elements begun before the failure, and the 8 leaves room for the
    // growth of the vector. A list sized by the huge count would be far beyond it.
    EXPECT_LE(list.capacity(), c.maxSize + 8);
  }
}

// Elements that may take no byte at all cannot be bounded by the payload;
// a count beyond it must still end.
TEST(Ary, CountOfEmptyElementsBeyondPayloadEnds) {
  struct Elem {
    Int v;
    // With a false condition, neither method touches a byte, so each element succeeds on an
    // exhausted payload and no EOF would stop the loop.
    IOResult WriteTo(Builder& w) const { return Opt(false, v).WriteTo(w); }
    IOResult ReadFrom(Reader& r) { return Opt(false, v).ReadFrom(r); }
  };
  std::vector<Elem> list;
  Bytes wire{0xff, 0xff, 0xff, 0xff, 0x07};
  Reader r(wire);
  IOResult res = Ary(list).ReadFrom(r);
  EXPECT_FALSE(res.ok());
}

TEST(Option, WireFormAndPointer) {
  Option<String> some{true, "x"};
  // The value is set although Has is false, to show that it does not reach the wire.
  Option<String> none{false, "ignored"};
  EXPECT_EQ(encode(some), (Bytes{0x01, 0x01, 'x'}));
  EXPECT_EQ(encode(none), Bytes{0x00});
  EXPECT_EQ(some.Pointer(), &some.Val);
  EXPECT_EQ(none.Pointer(), nullptr);

  Option<String> got{true, "old"};
  Bytes absent{0x00, 0x01, 'y'};
  Reader r(absent);
  IOResult res = got.ReadFrom(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.n, 1);
  EXPECT_FALSE(got.Has);
  EXPECT_EQ(got.Val, "old");  // left as it was
  // The two bytes after the false flag belong to the next field and must stay unread.
  EXPECT_EQ(r.Remaining(), 2u);

  Bytes present{0x01, 0x01, 'y'};
  Reader r2(present);
  ASSERT_TRUE(got.ReadFrom(r2).ok());
  EXPECT_EQ(*got.Pointer(), "y");

  // The flag promises a value and the payload ends there, so the EOF of the String comes through
  // without added text.
  Bytes cut{0x01};
  Reader r3(cut);
  EXPECT_EQ(got.ReadFrom(r3).err.text(), "EOF");
}

// Shows that Marshal takes a scoped enum as the packet ID, with no cast by the caller.
enum class TestID : int32_t { kHello = 0x12 };

TEST(Packet, ScanWrapsTheFailingFieldAndIgnoresTrailingBytes) {
  Int a, b;
  // Six bytes fill a and leave 2 of the 4 that b needs, so the error names index 1.
  Packet six{0, Bytes(6, 1)};
  base::Error err = six.Scan(a, b);
  EXPECT_EQ(err.text(), "scanning packet field[1] error: unexpected EOF");
  EXPECT_TRUE(err.is(base::kUnexpectedEOF));

  Packet ten{0, {0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xff}};
  ASSERT_TRUE(ten.Scan(a, b).ok());
  EXPECT_EQ(a.V, 1);
  EXPECT_EQ(b.V, 2);

  // Temporary adapters work as Scan arguments; the first failure stops.
  std::vector<VarInt> list;
  String never("untouched");
  // The list declares two elements and holds one, so field 0 fails and Scan must not go on to the
  // String.
  Packet p{0, {0x02, 0x05}};
  err = p.Scan(Ary(list), never);
  EXPECT_EQ(err.text(), "scanning packet field[0] error: EOF");
  EXPECT_EQ(never, "untouched");
}

TEST(Packet, MarshalAndBuilder) {
  std::vector<VarInt> list{1, 2};
  Packet p = Marshal(TestID::kHello, String("hi"), Ary(list), Option<VarInt>{true, 3});
  EXPECT_EQ(p.ID, 0x12);
  EXPECT_EQ(p.Data, (Bytes{0x02, 'h', 'i', 0x02, 0x01, 0x02, 0x01, 0x03}));

  Builder w;
  w.WriteField(Boolean(true), Short(1));
  // The packet gets its own copy of the bytes and the Builder keeps its contents. The later write
  // must not change q, and the second packet starts with the same three bytes.
  Packet q = w.Packet(7);
  w.WriteField(Byte(2));
  EXPECT_EQ(q.ID, 7);
  EXPECT_EQ(q.Data, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(w.Packet(8).Data, (Bytes{0x01, 0x00, 0x01, 0x02}));
}

// A field that cannot encode has no place in Marshal: the program stops.
struct Unencodable {
  IOResult WriteTo(Builder&) const { return {0, base::Error("no way to write this")}; }
};

TEST(Packet, MarshalStopsOnAFieldError) {
  // Marshal returns a Packet and has no way to report an error, so it ends the process; the death
  // test runs it in a child and looks for the text in its error output.
  EXPECT_DEATH(Marshal(1, Int(1), Unencodable{}), "no way to write this");
}

}  // namespace
}  // namespace net::packet
