/*
 * Checks the bit numbering, wire form and read failures of two bit sets. BitSet holds 64-bit words
 * and sends their count first, while FixedBitSet holds bytes and sends them bare, since its size
 * is already known to the reader. The tests fill them through Set, write them to a Builder and
 * read prepared bytes through a Reader. A failed BitSet read must leave the old value in place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/packet/packet.h"

namespace net::packet {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BitSet, BitOrderAndWireForm) {
  BitSet s(2);
  EXPECT_EQ(s.Len(), 128);
  s.Set(0, true);
  s.Set(63, true);
  s.Set(65, true);
  // Bit i is bit i % 64 of word i / 64, so 0 and 63 are the two ends of word 0, and 65 gives word
  // 1 the value 2.
  EXPECT_EQ(static_cast<uint64_t>(s[0]), 0x8000000000000001u);
  EXPECT_EQ(s[1], 2);
  EXPECT_TRUE(s.Get(63));
  EXPECT_FALSE(s.Get(64));
  s.Set(63, false);
  EXPECT_EQ(s[0], 1);

  Builder w;
  ASSERT_TRUE(s.WriteTo(w).ok());
  // The count 2 is followed by two big-endian words: 1 + 2 * 8 = 17 bytes.
  Bytes wire{0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), wire);

  BitSet got;
  // Room for four words is enough for the two that arrive, so the read must keep this storage.
  got.reserve(4);
  const int64_t* storage = got.data();
  Reader r(wire);
  IOResult res = got.ReadFrom(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.n, 17);
  EXPECT_EQ(got, s);
  EXPECT_EQ(got.data(), storage);
}

TEST(BitSet, BadCounts) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* err;
  } cases[] = {
      {"no count", {}, "EOF"},
      {"words missing at a word boundary", {0x02, 0, 0, 0, 0, 0, 0, 0, 1}, "EOF"},
      {"word cut short", {0x01, 0, 0, 0}, "unexpected EOF"},
      {"huge count", {0xff, 0xff, 0xff, 0xff, 0x07, 1}, "unexpected EOF"},
      {"negative count", {0xff, 0xff, 0xff, 0xff, 0x0f}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Braces make one word of value 7, unlike BitSet(2) above, which makes two zero words.
    BitSet s{7};
    Reader r(c.wire);
    IOResult res = s.ReadFrom(r);
    ASSERT_FALSE(res.ok());
    if (c.err) {
      EXPECT_EQ(res.err.text(), c.err);
    } else {
      EXPECT_NE(res.err.text().find("negative"), std::string::npos) << res.err.text();
    }
    EXPECT_EQ(s, BitSet{7});
  }
}

TEST(FixedBitSet, TwentyBitsAreThreeBytes) {
  FixedBitSet s = NewFixedBitSet(20);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.Len(), 24);
  s.Set(9, true);
  // Bit 9 is bit 1 of byte 1, hence 0x02.
  EXPECT_EQ(s, (FixedBitSet{0x00, 0x02, 0x00}));
  s.Set(0, true);
  s.Set(23, true);
  EXPECT_EQ(s, (FixedBitSet{0x01, 0x02, 0x80}));
  s.Set(9, false);
  EXPECT_FALSE(s.Get(9));
  EXPECT_TRUE(s.Get(23));

  Builder w;
  IOResult res = s.WriteTo(w);
  EXPECT_EQ(res.n, 3);
  EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), (Bytes{0x01, 0x00, 0x80}));
}

// One read request: what is there is stored, the rest keeps its value, and
// only an empty source is an error.
TEST(FixedBitSet, ShortReads) {
  struct Case {
    Bytes wire;
    FixedBitSet want;
    const char* err;
  } cases[] = {
      {{0xa1, 0xa2, 0xa3, 0xa4}, {0xa1, 0xa2, 0xa3}, nullptr},
      {{0xa1}, {0xa1, 0xee, 0xee}, nullptr},
      {{}, {0xee, 0xee, 0xee}, "EOF"},
  };
  for (const auto& c : cases) {
    FixedBitSet s{0xee, 0xee, 0xee};
    Reader r(c.wire);
    IOResult res = s.ReadFrom(r);
    EXPECT_EQ(res.err.text(), c.err ? c.err : "");
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(res.n, static_cast<int64_t>(std::min<size_t>(c.wire.size(), 3)));
  }
}

TEST(BitSetDeathTest, IndexOutOfRange) {
  BitSet b(1);
  FixedBitSet f = NewFixedBitSet(20);
  EXPECT_DEATH(b.Get(64), "out of range");
  EXPECT_DEATH(b.Set(-1, true), "out of range");
  // The limit is the size rounded up to whole bytes, so 24 is the first bad index, not 20.
  EXPECT_DEATH(f.Set(24, true), "out of range");
}

}  // namespace
}  // namespace net::packet
