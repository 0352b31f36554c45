/*
 * Checks the VarInt encoding: seven bits per byte, lowest group first, with the high bit set while
 * more bytes follow. One table of values and encodings drives both the writers and the two
 * decoders, one working on a Reader and one pulling single bytes from a source. The decoders have
 * to agree on value, byte count and error, and leave the target unchanged on failure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/packet/packet.h"

namespace net::packet {
namespace {

using Bytes = std::vector<uint8_t>;

struct VarIntCase {
  int32_t value;
  Bytes wire;
};

// The pairs around 127, 16383, 2097151 and 268435455 sit where another byte becomes necessary. For
// 25565 the low seven bits are 0x5d, sent as dd; the remaining 199 gives 0x47, sent as c7, and
// then 01. Negative values are encoded as unsigned 32-bit patterns and take five bytes.
const VarIntCase kVarIntCases[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7f}},
    {128, {0x80, 0x01}},
    {255, {0xff, 0x01}},
    {16383, {0xff, 0x7f}},
    {16384, {0x80, 0x80, 0x01}},
    {25565, {0xdd, 0xc7, 0x01}},
    {2097151, {0xff, 0xff, 0x7f}},
    {2097152, {0x80, 0x80, 0x80, 0x01}},
    {268435455, {0xff, 0xff, 0xff, 0x7f}},
    {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
    {2147483647, {0xff, 0xff, 0xff, 0xff, 0x07}},
    {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
    {-2147483648, {0x80, 0x80, 0x80, 0x80, 0x08}},
};

// A one-byte source that is not a Reader, as a socket would be.
struct ByteSource {
  Bytes data;
  size_t pos = 0;
  base::Error ReadByte(uint8_t& b) {
    if (pos == data.size()) return base::eof();
    b = data[pos++];
    return {};
  }
};

TEST(VarInt, EncodesAndDecodesExamples) {
  for (const auto& c : kVarIntCases) {
    SCOPED_TRACE(c.value);
    Builder w;
    IOResult wr = VarInt(c.value).WriteTo(w);
    ASSERT_TRUE(wr.ok());
    EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), c.wire);
    EXPECT_EQ(wr.n, static_cast<int64_t>(c.wire.size()));
    EXPECT_EQ(VarInt(c.value).Len(), static_cast<int>(c.wire.size()));

    uint8_t buf[5];
    EXPECT_EQ(VarInt(c.value).WriteToBytes(buf), c.wire.size());
    EXPECT_EQ(Bytes(buf, buf + c.wire.size()), c.wire);

    Reader r(c.wire);
    VarInt v;
    IOResult rd = v.ReadFrom(r);
    ASSERT_TRUE(rd.ok()) << rd.err.text();
    EXPECT_EQ(v.V, c.value);
    EXPECT_EQ(rd.n, static_cast<int64_t>(c.wire.size()));
    EXPECT_EQ(r.Remaining(), 0u);

    ByteSource src{c.wire};
    VarInt s;
    IOResult sr = s.ReadFromSource(src);
    ASSERT_TRUE(sr.ok());
    EXPECT_EQ(s.V, c.value);
    EXPECT_EQ(sr.n, static_cast<int64_t>(c.wire.size()));
  }
}

// Every proper prefix of an encoding is cut short inside the number: both
// decoders fail with EOF and leave the target as it was.
TEST(VarInt, Truncation) {
  for (const auto& c : kVarIntCases) {
    for (size_t len = 0; len < c.wire.size(); ++len) {
      SCOPED_TRACE(testing::Message() << c.value << " prefix " << len);
      Bytes prefix(c.wire.begin(), c.wire.begin() + len);
      Reader r(prefix);
      // 42 is not the value of any table entry, so a partial result written to the target would be
      // noticed.
      VarInt v(42);
      IOResult rd = v.ReadFrom(r);
      EXPECT_TRUE(rd.err.is(base::kEOF));
      EXPECT_EQ(rd.n, static_cast<int64_t>(len));
      EXPECT_EQ(v.V, 42);

      ByteSource src{prefix};
      VarInt s(42);
      IOResult sr = s.ReadFromSource(src);
      EXPECT_TRUE(sr.err.is(base::kEOF));
      EXPECT_EQ(s.V, 42);
    }
  }
}

// A sixth byte is taken when it ends the number; one that goes on is refused.
TEST(VarInt, Overflow) {
  // n is the number of bytes consumed, so the seven-byte input stops at 6. Five groups already
  // cover 35 bits, so a sixth byte adds nothing to the value. On failure the expected 7 is what
  // the target held before.
  struct Case {
    Bytes wire;
    bool ok;
    int32_t value;
    int64_t n;
  } cases[] = {
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, -1, 6},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, 0, 6},
      {{0xff, 0xff, 0xff, 0xff, 0x7f}, true, -1, 5},  // high bits of group 4 dropped
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, 7, 6},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, false, 7, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wire));
    Reader r(c.wire);
    VarInt v(7);
    IOResult rd = v.ReadFrom(r);
    ByteSource src{c.wire};
    VarInt s(7);
    IOResult sr = s.ReadFromSource(src);
    for (auto [res, got] : {std::pair{&rd, &v}, std::pair{&sr, &s}}) {
      EXPECT_EQ(res->ok(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(res->err.text(), "VarInt is too big");
      }
      EXPECT_EQ(res->n, c.n);
      EXPECT_EQ(got->V, c.value);
    }
  }
}

// A source's own failure (a reset socket) reaches the caller unchanged,
// with the bytes taken before it.
TEST(VarInt, SourceErrorPassesThrough) {
  // Static, so that the local struct can name it and its address stays valid for the error that
  // carries it.
  static constexpr base::Kind kReset{"connection reset"};
  struct Failing {
    int left = 2;
    base::Error ReadByte(uint8_t& b) {
      // Two calls succeed and the third fails. 0x80 sets the continuation bit, which makes the
      // decoder ask for another byte each time.
      if (left-- == 0) return base::Error("read tcp: connection reset by peer", &kReset);
      b = 0x80;
      return {};
    }
  } src;
  VarInt v(5);
  IOResult res = v.ReadFromSource(src);
  EXPECT_EQ(res.err.text(), "read tcp: connection reset by peer");
  EXPECT_TRUE(res.err.is(kReset));
  EXPECT_EQ(res.n, 2);
  EXPECT_EQ(v.V, 5);
}

TEST(VarInt, WriteToBytesPanicsOnShortBuffer) {
  uint8_t buf[2];
  // 25565 needs three bytes and the buffer has two. The death test runs the call in a child
  // process, so the abort does not end the test run.
  EXPECT_DEATH(VarInt(25565).WriteToBytes(buf), "too short");
}

}  // namespace
}  // namespace net::packet
