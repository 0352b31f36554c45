#include <gtest/gtest.h>

#include "chat/sign/message.h"
#include "fixture.h"
#include "net/packet/packet.h"

using chat::sign::FilterMask;
using chat::sign::HistoryUpdate;
using chat::sign::PackedMessageBody;
using chat::sign::PackedSignature;
using chat::sign::Signature;
using net::packet::Builder;
using net::packet::Reader;
using signtest::Hex;
using signtest::MakeSig;

namespace {

template <class F>
std::vector<uint8_t> Encode(const F& f) {
  Builder b;
  auto r = f.WriteTo(b);
  EXPECT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(static_cast<size_t>(r.n), b.Len());
  return {b.Bytes().begin(), b.Bytes().end()};
}

}  // namespace

TEST(PackedSignature, WireForm) {
  auto sig = MakeSig(9);
  struct Case {
    PackedSignature p;
    std::vector<uint8_t> head;  // the bytes before any signature
  };
  const Case cases[] = {
      {{-1, sig}, {0x00}},
      {{5, nullptr}, {0x06}},
      {{127, nullptr}, {0x80, 0x01}},
  };
  for (const Case& tc : cases) {
    auto bytes = Encode(tc.p);
    std::vector<uint8_t> want = tc.head;
    if (tc.p.Signature) want.insert(want.end(), sig->begin(), sig->end());
    EXPECT_EQ(bytes, want) << "id " << tc.p.ID;

    PackedSignature back{42, MakeSig(1)};
    Reader r(bytes);
    auto res = back.ReadFrom(r);
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(res.n, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(back.ID, tc.p.ID);
    ASSERT_EQ(back.Signature != nullptr, tc.p.Signature != nullptr);
    if (back.Signature) {
      EXPECT_EQ(*back.Signature, *sig);
    }
  }
}

TEST(PackedSignature, ShortSignatureIsAnError) {
  struct Case {
    size_t sigBytes;
    const char* err;
  };
  // A signature cut short must not leave stale bytes behind as if it had
  // arrived whole.
  const Case cases[] = {{0, "EOF"}, {1, "unexpected EOF"}, {255, "unexpected EOF"}};
  for (const Case& tc : cases) {
    std::vector<uint8_t> bytes{0x00};
    bytes.resize(1 + tc.sigBytes, 0xab);
    PackedSignature p;
    Reader r(bytes);
    auto res = p.ReadFrom(r);
    EXPECT_EQ(res.err.text(), tc.err) << tc.sigBytes;
  }
}

TEST(PackedSignature, ReadingDoesNotChangeASharedSignature) {
  auto cached = MakeSig(3);
  Signature before = *cached;
  PackedSignature p{-1, cached};  // e.g. a decoded body reused for the next packet
  std::vector<uint8_t> bytes{0x00};
  bytes.resize(257, 0x55);
  Reader r(bytes);
  ASSERT_TRUE(p.ReadFrom(r).ok());
  EXPECT_EQ(*cached, before);
  EXPECT_EQ((*p.Signature)[0], 0x55);
}

TEST(PackedMessageBody, RoundTripAndTruncation) {
  PackedMessageBody body;
  body.PlainMsg = "héllo";
  body.Timestamp = chat::sign::Timestamp(std::chrono::milliseconds(1700000000123));
  body.Salt = -42;
  body.LastSeen = {{-1, MakeSig(1)}, {3, nullptr}};
  auto bytes = Encode(body);
  // String, Long, Long, VarInt count, 00 + 256 bytes, 04.
  ASSERT_EQ(bytes.size(), 1 + 6 + 8 + 8 + 1 + 257 + 1);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 7, bytes.begin() + 15), Hex("0000018bcfe5687b"));

  PackedMessageBody back;
  Reader r(bytes);
  ASSERT_TRUE(back.ReadFrom(r).ok());
  EXPECT_EQ(back.PlainMsg, body.PlainMsg);
  EXPECT_EQ(back.Timestamp, body.Timestamp);
  EXPECT_EQ(back.Salt, -42);
  ASSERT_EQ(back.LastSeen.size(), 2u);
  EXPECT_EQ(back.LastSeen[0].ID, -1);
  EXPECT_EQ(*back.LastSeen[0].Signature, *body.LastSeen[0].Signature);
  EXPECT_EQ(back.LastSeen[1].ID, 3);
  EXPECT_EQ(back.LastSeen[1].Signature, nullptr);

  // Every proper prefix fails.
  for (size_t n = 0; n < bytes.size(); ++n) {
    PackedMessageBody p;
    Reader pr(bytes.data(), n);
    EXPECT_FALSE(p.ReadFrom(pr).ok()) << "prefix " << n;
  }
}

TEST(PackedMessageBody, HostileCounts) {
  struct Case {
    const char* hex;
    const char* err;
  };
  const Case cases[] = {
      // count -1
      {"00 0000000000000000 0000000000000000 ffffffff0f", "net/packet: Ary length is negative: -1"},
      // count 2147483647 with one entry present: no giant allocation, EOF.
      {"00 0000000000000000 0000000000000000 ffffffff07 01", "EOF"},
  };
  for (const Case& tc : cases) {
    auto bytes = Hex(tc.hex);
    PackedMessageBody p;
    Reader r(bytes);
    EXPECT_EQ(p.ReadFrom(r).err.text(), tc.err) << tc.hex;
    EXPECT_LE(p.LastSeen.capacity(), bytes.size());
  }
}

TEST(FilterMask, WireForm) {
  struct Case {
    const char* hex;
    uint8_t type;
    size_t words;
    size_t len;  // bytes consumed
  };
  const Case cases[] = {
      {"00 ff", 0, 0, 1},
      {"01 ff", 1, 0, 1},
      {"02 01 8000000000000001", 2, 1, 10},
      // Only the low 8 bits of the VarInt are kept: 258 is stored as 2.
      {"82 02 00", 2, 0, 3},
      {"83 02 ff", 3, 0, 2},
  };
  for (const Case& tc : cases) {
    auto bytes = Hex(tc.hex);
    FilterMask m;
    Reader r(bytes);
    auto res = m.ReadFrom(r);
    ASSERT_TRUE(res.ok()) << tc.hex << ": " << res.err.text();
    EXPECT_EQ(m.Type, tc.type) << tc.hex;
    EXPECT_EQ(m.Mask.size(), tc.words) << tc.hex;
    EXPECT_EQ(static_cast<size_t>(res.n), tc.len) << tc.hex;
  }

  FilterMask m{2, {}};
  m.Mask.push_back(5);
  EXPECT_EQ(Encode(m), Hex("02 01 0000000000000005"));
  EXPECT_EQ(Encode(FilterMask{1, {}}), Hex("01"));

  FilterMask cut;
  auto bytes = Hex("02");
  Reader r(bytes);
  EXPECT_EQ(cut.ReadFrom(r).err.text(), "EOF");
}

TEST(HistoryUpdate, NothingAcknowledged) {
  HistoryUpdate h{0, net::packet::NewFixedBitSet(20)};
  EXPECT_EQ(Encode(h), Hex("00 000000"));
  h.Offset = 3;
  h.Acknowledged.Set(9, true);
  auto bytes = Encode(h);
  EXPECT_EQ(bytes, Hex("03 000200"));
  HistoryUpdate back{0, net::packet::NewFixedBitSet(20)};
  Reader r(bytes);
  ASSERT_TRUE(back.ReadFrom(r).ok());
  EXPECT_EQ(back.Offset.V, 3);
  EXPECT_TRUE(back.Acknowledged.Get(9));
}
