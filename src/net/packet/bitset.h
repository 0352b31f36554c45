// Bit sets: BitSet (a VarInt word count, then 64-bit words) and FixedBitSet
// (a fixed number of bytes with no prefix).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "net/packet/io.h"

namespace net::packet {

// Bit i is bit (i mod 64), from the least significant, of word (i div 64).
struct BitSet : std::vector<int64_t> {
  using std::vector<int64_t>::vector;
  static constexpr std::string_view kTypeName = "packet.BitSet";
  static constexpr size_t kMinWireSize = 1;

  // An index beyond Len() is a programming error.
  bool Get(int i) const;
  void Set(int i, bool v);
  int Len() const { return static_cast<int>(size()) * 64; }

  IOResult WriteTo(Builder& w) const;
  // Reuses the storage when its capacity suffices.
  IOResult ReadFrom(Reader& r);
};

// Bit i is bit (i mod 8), from the least significant, of byte (i div 8).
struct FixedBitSet : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  static constexpr std::string_view kTypeName = "packet.FixedBitSet";

  bool Get(int i) const;
  void Set(int i, bool v);
  int Len() const { return static_cast<int>(size()) * 8; }

  IOResult WriteTo(Builder& w) const;
  // Fills the existing bytes with one read: when fewer remain, those are
  // stored, the rest keep their values, and there is no error; only when no
  // byte is left does it fail with EOF.
  IOResult ReadFrom(Reader& r);
};

// An all-zero set of n bits in ceil(n/8) bytes.
FixedBitSet NewFixedBitSet(int n);

}  // namespace net::packet
