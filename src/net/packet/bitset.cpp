/*
 * Bit access and wire coding for the two bit sets. Get and Set pass the index through checkIndex,
 * which panics before storage is touched. BitSet travels as a word count and big-endian words, and
 * its reader compares the count with the bytes left before resizing. FixedBitSet moves raw bytes
 * with no count, so its size must be set before reading.
 */
#include "net/packet/bitset.h"

#include <fmt/format.h>

#include "net/packet/types.h"

namespace net::packet {

namespace {

void checkIndex(std::string_view type, int i, int len) {
  if (i < 0 || i >= len) Panic(fmt::format("{}: index {} out of range [0, {})", type, i, len));
}

}  // namespace

bool BitSet::Get(int i) const {
  checkIndex("BitSet", i, Len());
  return (static_cast<uint64_t>((*this)[i / 64]) >> (i % 64)) & 1;
}

void BitSet::Set(int i, bool v) {
  checkIndex("BitSet", i, Len());
  uint64_t mask = uint64_t{1} << (i % 64);
  // The words are stored signed; this unsigned view of the same word lets bit 63 be masked like
  // the others.
  uint64_t& w = reinterpret_cast<uint64_t&>((*this)[i / 64]);
  w = v ? (w | mask) : (w & ~mask);
}

IOResult BitSet::WriteTo(Builder& w) const {
  IOResult res = VarInt(static_cast<int32_t>(size())).WriteTo(w);
  uint8_t* p = w.Extend(size() * 8);
  for (int64_t word : *this) {
    detail::putBE<uint64_t>(p, static_cast<uint64_t>(word));
    p += 8;
  }
  res.n += static_cast<int64_t>(size() * 8);
  return res;
}

IOResult BitSet::ReadFrom(Reader& r) {
  VarInt n;
  IOResult res = n.ReadFrom(r);
  if (!res.ok()) return res;
  if (n.V < 0) {
    res.err = detail::negativeLength("BitSet", n.V);
    return res;
  }
  size_t words = static_cast<size_t>(n.V);
  // Dividing the bytes left avoids overflow in words * 8. With 20 bytes left and a count of 3, 2 <
  // 3 fails with the old contents kept.
  if (r.Remaining() / 8 < words) {
    // The words run out: the read of the first missing word finds no byte
    // (EOF) or only part of one (unexpected EOF). Nothing is allocated.
    size_t rem = r.Remaining();
    res.n += static_cast<int64_t>(r.Skip(rem));
    res.err = rem % 8 == 0 ? base::eof() : base::unexpectedEOF();
    return res;
  }
  resize(words);
  const uint8_t* p = r.Current();
  for (size_t i = 0; i < words; ++i) (*this)[i] = static_cast<int64_t>(detail::getBE<uint64_t>(p + 8 * i));
  r.Skip(words * 8);
  res.n += static_cast<int64_t>(words * 8);
  return res;
}

bool FixedBitSet::Get(int i) const {
  checkIndex("FixedBitSet", i, Len());
  return ((*this)[i / 8] >> (i % 8)) & 1;
}

void FixedBitSet::Set(int i, bool v) {
  checkIndex("FixedBitSet", i, Len());
  uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
  uint8_t& b = (*this)[i / 8];
  b = v ? (b | mask) : (b & ~mask);
}

IOResult FixedBitSet::WriteTo(Builder& w) const {
  w.Write(std::span<const uint8_t>(data(), size()));
  return {static_cast<int64_t>(size()), {}};
}

IOResult FixedBitSet::ReadFrom(Reader& r) { return r.Read(std::span<uint8_t>(data(), size())); }

FixedBitSet NewFixedBitSet(int n) {
  if (n < 0) Panic(fmt::format("NewFixedBitSet: negative size {}", n));
  // Rounds up, so 9 bits take (9 + 7) / 8 = 2 bytes and Len() then reports 16.
  return FixedBitSet((static_cast<size_t>(n) + 7) / 8, 0);
}

}  // namespace net::packet
