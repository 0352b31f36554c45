/*
 * Tests the basic packet fields: the bytes they write, the values they read back and what remains
 * of a target when a read fails. Fixed-size numbers all go through checkFixed, which also tries
 * each truncated form of the wire bytes. Fields with a length prefix get a table of bad lengths
 * instead, since there the declared size can disagree with what follows. The remaining tests cover
 * plugin data without a length, UUID text and the type names used in decode errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "net/packet/packet.h"

namespace net::packet {
namespace {

using Bytes = std::vector<uint8_t>;

// Besides returning the bytes, it checks that the count WriteTo reports matches the Builder's
// length.
template <class F>
Bytes encode(const F& f) {
  Builder w;
  IOResult res = f.WriteTo(w);
  EXPECT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.n, static_cast<int64_t>(w.Len()));
  return Bytes(w.Bytes().begin(), w.Bytes().end());
}

// Encodes v, compares with wire, decodes wire back, and checks that every
// proper prefix fails (EOF when empty, unexpected EOF otherwise) without
// touching a target that held `old`.
template <class F>
void checkFixed(F v, const Bytes& wire, F old) {
  SCOPED_TRACE(TypeName<F>());
  EXPECT_EQ(encode(v), wire);
  Reader r(wire);
  // Callers pass an old value that differs from v, so a read that stored nothing would fail the
  // comparison below.
  F got = old;
  IOResult res = got.ReadFrom(r);
  ASSERT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.n, static_cast<int64_t>(wire.size()));
  // The bits are compared, not the values: -0.0f == 0.0f holds, so a lost sign bit would pass an
  // ordinary comparison.
  EXPECT_EQ(std::memcmp(&got.V, &v.V, sizeof v.V), 0);
  for (size_t len = 0; len < wire.size(); ++len) {
    SCOPED_TRACE(len);
    Reader pr(wire.data(), len);
    F t = old;
    IOResult e = t.ReadFrom(pr);
    EXPECT_EQ(e.err.text(), len == 0 ? "EOF" : "unexpected EOF");
    EXPECT_EQ(std::memcmp(&t.V, &old.V, sizeof old.V), 0);
  }
}

TEST(Scalar, BigEndianRoundTripAndTruncation) {
  checkFixed<Boolean>(true, {0x01}, false);
  checkFixed<Boolean>(false, {0x00}, true);
  checkFixed<Byte>(-2, {0xfe}, 0);
  checkFixed<UnsignedByte>(200, {0xc8}, 0);
  checkFixed<Short>(-2, {0xff, 0xfe}, 0);
  // 25565 is 0x63dd, high byte first.
  checkFixed<UnsignedShort>(25565, {0x63, 0xdd}, 0);
  checkFixed<Int>(0x01020304, {0x01, 0x02, 0x03, 0x04}, 0);
  checkFixed<Int>(-2147483648, {0x80, 0x00, 0x00, 0x00}, 0);
  checkFixed<Long>(0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}, 0);
  checkFixed<Long>(-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0);
  checkFixed<Float>(1.0f, {0x3f, 0x80, 0x00, 0x00}, 0);
  checkFixed<Float>(-0.0f, {0x80, 0x00, 0x00, 0x00}, 0);
  // -2.5 is -1.25 * 2: the sign and exponent make 0xc00, and the fraction 0.25 makes the next
  // digit 4.
  checkFixed<Double>(-2.5, {0xc0, 0x04, 0, 0, 0, 0, 0, 0}, 0);
  checkFixed<Double>(std::numeric_limits<double>::infinity(), {0x7f, 0xf0, 0, 0, 0, 0, 0, 0}, 0);
}

TEST(Scalar, BooleanTakesAnyNonZeroByteAsTrue) {
  for (uint8_t b : {0x01, 0x02, 0x80, 0xff}) {
    Bytes wire{b};
    Reader r(wire);
    Boolean v;
    ASSERT_TRUE(v.ReadFrom(r).ok());
    EXPECT_TRUE(v) << int(b);
  }
}

// String and ByteArray share the wire form: a VarInt count, then the bytes.
TEST(LengthPrefixed, WireForm) {
  EXPECT_EQ(encode(String("")), Bytes{0x00});
  EXPECT_EQ(encode(String("hi")), (Bytes{0x02, 'h', 'i'}));
  EXPECT_EQ(encode(ByteArray{}), Bytes{0x00});
  EXPECT_EQ(encode(ByteArray{1, 2, 3}), (Bytes{0x03, 1, 2, 3}));

  // Long enough for a two-byte length: 200 is 128 + 72, written as 0xc8 0x01, which makes 202
  // bytes with the body.
  String long_(200, 'x');
  Bytes wire = encode(long_);
  ASSERT_EQ(wire.size(), 202u);
  EXPECT_EQ(wire[0], 0xc8);
  EXPECT_EQ(wire[1], 0x01);
  Reader r(wire);
  String got;
  IOResult res = got.ReadFrom(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.n, 202);
  EXPECT_EQ(got, long_);

  // Not validated: invalid UTF-8 comes back as it went.
  Bytes raw{0x02, 0xff, 0xfe};
  Reader rr(raw);
  ASSERT_TRUE(got.ReadFrom(rr).ok());
  EXPECT_EQ(got, std::string("\xff\xfe"));
}

// Bad lengths: the read fails, the String keeps its old value, and nothing
// close to the declared size is allocated (a 2 GiB allocation would be
// refused by the sanitizer's allocator or exhaust memory).
TEST(LengthPrefixed, BadLengths) {
  // The error tells where the data ended: EOF when no byte of the body is there, unexpected EOF
  // when some are. A length that is itself cut short gives EOF as well. The huge length decodes to
  // 2147483647 and the negative ones to -1 and -2147483648; their null err means that the message
  // has only to contain "negative".
  struct Case {
    const char* name;
    Bytes wire;
    const char* err;
  } cases[] = {
      {"no length", {}, "EOF"},
      {"length cut short", {0x80}, "EOF"},
      {"nothing after length", {0x05}, "EOF"},
      {"body cut short", {0x05, 'a', 'b'}, "unexpected EOF"},
      {"huge length, nothing after", {0xff, 0xff, 0xff, 0xff, 0x07}, "EOF"},
      {"huge length, some bytes after", {0xff, 0xff, 0xff, 0xff, 0x07, 'a'}, "unexpected EOF"},
      {"negative length", {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}, nullptr},
      {"most negative length", {0x80, 0x80, 0x80, 0x80, 0x08}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r1(c.wire);
    String s("old");
    IOResult e1 = s.ReadFrom(r1);
    EXPECT_FALSE(e1.ok());
    EXPECT_EQ(s, "old");
    // The first read used up its Reader, so the ByteArray starts on a fresh one over the same
    // bytes.
    Reader r2(c.wire);
    ByteArray b{9};
    IOResult e2 = b.ReadFrom(r2);
    EXPECT_FALSE(e2.ok());
    EXPECT_EQ(b, ByteArray{9});
    if (c.err) {
      EXPECT_EQ(e1.err.text(), c.err);
      EXPECT_EQ(e2.err.text(), c.err);
    } else {
      EXPECT_NE(e1.err.text().find("negative"), std::string::npos) << e1.err.text();
      EXPECT_NE(e2.err.text().find("negative"), std::string::npos) << e2.err.text();
    }
  }
}

TEST(LengthPrefixed, ByteArrayReusesStorage) {
  ByteArray b;
  b.reserve(64);
  const uint8_t* storage = b.data();
  // Two arrays in a row, the second one shorter: it must replace all three old bytes and still use
  // the reserved storage.
  Bytes wire{0x03, 7, 8, 9, 0x01, 5};
  Reader r(wire);
  ASSERT_TRUE(b.ReadFrom(r).ok());
  EXPECT_EQ(b, (ByteArray{7, 8, 9}));
  ASSERT_TRUE(b.ReadFrom(r).ok());
  EXPECT_EQ(b, ByteArray{5});
  EXPECT_EQ(b.data(), storage);
}

TEST(PluginMessageData, TakesTheRestOfThePayload) {
  EXPECT_EQ(encode(PluginMessageData{1, 2}), (Bytes{1, 2}));
  Packet p{1, {0x01, 0xaa, 0xbb}};
  Byte first;
  // Starts longer than the two bytes that are left, so any stale tail would show.
  PluginMessageData rest{9, 9, 9, 9};
  ASSERT_TRUE(p.Scan(first, rest).ok());
  EXPECT_EQ(rest, (PluginMessageData{0xaa, 0xbb}));

  // At the end of the payload: empty, no error.
  Packet end{1, {0x01}};
  ASSERT_TRUE(end.Scan(first, rest).ok());
  EXPECT_TRUE(rest.empty());
}

TEST(UUIDField, WireAndText) {
  auto parsed = UUID::Parse("069a79f4-44e9-4726-a5be-fca90e38aaf5");
  ASSERT_TRUE(parsed.has_value());
  Bytes wire{0x06, 0x9a, 0x79, 0xf4, 0x44, 0xe9, 0x47, 0x26,
             0xa5, 0xbe, 0xfc, 0xa9, 0x0e, 0x38, 0xaa, 0xf5};
  EXPECT_EQ(encode(*parsed), wire);
  Reader r(wire);
  UUID u{};
  ASSERT_TRUE(u.ReadFrom(r).ok());
  EXPECT_EQ(u.String(), "069a79f4-44e9-4726-a5be-fca90e38aaf5");
  // Parse also takes upper case without hyphens, while String gives lower case with them.
  EXPECT_EQ(UUID::Parse("069A79F444E94726A5BEFCA90E38AAF5")->String(), u.String());

  // In turn: empty text, one digit short, a wrong character where a hyphen belongs, and a digit
  // that is not hexadecimal.
  for (const char* bad : {"", "069a79f4-44e9-4726-a5be-fca90e38aaf", "069a79f4x44e9-4726-a5be-fca90e38aaf5",
                          "g69a79f4-44e9-4726-a5be-fca90e38aaf5"}) {
    EXPECT_FALSE(UUID::Parse(bad).has_value()) << bad;
  }

  // One byte short of the 16 that a UUID takes.
  Reader shortR(wire.data(), 15);
  EXPECT_EQ(u.ReadFrom(shortR).err.text(), "unexpected EOF");
}

TEST(TypeNames, FollowOneScheme) {
  EXPECT_EQ(TypeName<Int>(), "packet.Int");
  // A reference is shown as a star and its const is dropped, which gives the "*packet.VarInt" seen
  // in Tuple errors.
  EXPECT_EQ(TypeName<VarInt&>(), "*packet.VarInt");
  EXPECT_EQ(TypeName<const String&>(), "*packet.String");
  EXPECT_EQ(TypeName<Option<String>>(), "packet.Option[packet.String]");
  // The brackets hold VarInt, the type of the count on the wire, although the elements here are
  // Int.
  EXPECT_EQ(TypeName<Ary<std::vector<Int>&>>(), "packet.Ary[packet.VarInt]");
}

}  // namespace
}  // namespace net::packet
