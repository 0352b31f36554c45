// A tiny assembler for hand-written NBT fixtures:
//   Bytes{}.tag(TagCompound, "").tag(TagInt, "x").i32(5).end()
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nbt/nbt.h"

namespace nbt_test {

struct Bytes {
  std::vector<uint8_t> b;

  Bytes& u8(uint8_t x) {
    b.push_back(x);
    return *this;
  }
  Bytes& i16(int16_t x) { return be(static_cast<uint16_t>(x), 2); }
  Bytes& i32(int32_t x) { return be(static_cast<uint32_t>(x), 4); }
  Bytes& i64(int64_t x) { return be(static_cast<uint64_t>(x), 8); }
  Bytes& f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return be(u, 4);
  }
  Bytes& f64(double f) {
    uint64_t u;
    std::memcpy(&u, &f, 8);
    return be(u, 8);
  }
  Bytes& str(std::string_view s) {
    i16(static_cast<int16_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A named tag's header.
  Bytes& tag(uint8_t id, std::string_view name) { return u8(id).str(name); }
  // The header of a list payload.
  Bytes& list(uint8_t elem, int32_t n) { return u8(elem).i32(n); }
  Bytes& end() { return u8(nbt::TagEnd); }
  Bytes& raw(std::span<const uint8_t> x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }

  operator std::span<const uint8_t>() const { return b; }  // NOLINT

 private:
  Bytes& be(uint64_t x, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
};

// A root compound named "" holding whatever the caller appends, then End.
inline Bytes root() { return Bytes{}.tag(nbt::TagCompound, ""); }

}  // namespace nbt_test
