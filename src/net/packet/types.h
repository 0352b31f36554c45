// Scalar and sequence field types. Every fixed-width number is big-endian.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/packet/io.h"

namespace net::packet {

namespace detail {

template <class U>
inline void putBE(uint8_t* p, U v) {
  for (int i = sizeof(U) - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    if constexpr (sizeof(U) > 1) v >>= 8;
  }
}

template <class U>
inline U getBE(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
  return v;
}

// A fixed-width number: T is the value type, U the unsigned type of the same
// width that carries its bits.
template <class T, class U>
inline IOResult writeFixed(Builder& w, T v) {
  putBE<U>(w.Extend(sizeof(U)), std::bit_cast<U>(v));
  return {sizeof(U), {}};
}

template <class T, class U>
inline IOResult readFixed(Reader& r, T& v) {
  if (r.Remaining() < sizeof(U)) {
    base::Error e = r.ShortReadError(sizeof(U));
    return {static_cast<int64_t>(r.Skip(sizeof(U))), std::move(e)};
  }
  v = std::bit_cast<T>(getBE<U>(r.Current()));
  r.Skip(sizeof(U));
  return {sizeof(U), {}};
}

base::Error negativeLength(std::string_view what, int64_t n);

}  // namespace detail

// Fixed-width scalars: a named type over the value V, converting to and from
// the value type implicitly.
#define CG_PACKET_SCALAR(Name, T, U)                                                \
  struct Name {                                                                     \
    T V{};                                                                          \
    constexpr Name() = default;                                                     \
    constexpr Name(T v) : V(v) {} /* NOLINT: implicit */                            \
    constexpr operator T() const { return V; }                                      \
    static constexpr std::string_view kTypeName = "packet." #Name;                  \
    static constexpr size_t kMinWireSize = sizeof(U);                              \
    IOResult WriteTo(Builder& w) const { return detail::writeFixed<T, U>(w, V); }   \
    IOResult ReadFrom(Reader& r) { return detail::readFixed<T, U>(r, V); }          \
  };

CG_PACKET_SCALAR(Byte, int8_t, uint8_t)
CG_PACKET_SCALAR(UnsignedByte, uint8_t, uint8_t)
CG_PACKET_SCALAR(Short, int16_t, uint16_t)
CG_PACKET_SCALAR(UnsignedShort, uint16_t, uint16_t)
CG_PACKET_SCALAR(Int, int32_t, uint32_t)
CG_PACKET_SCALAR(Long, int64_t, uint64_t)
CG_PACKET_SCALAR(Float, float, uint32_t)
CG_PACKET_SCALAR(Double, double, uint64_t)

#undef CG_PACKET_SCALAR

// 0x01 or 0x00 on the wire; any non-zero byte reads as true.
struct Boolean {
  bool V = false;
  constexpr Boolean() = default;
  constexpr Boolean(bool v) : V(v) {}  // NOLINT: implicit
  constexpr operator bool() const { return V; }
  static constexpr std::string_view kTypeName = "packet.Boolean";
  static constexpr size_t kMinWireSize = 1;
  IOResult WriteTo(Builder& w) const {
    w.WriteByte(V ? 1 : 0);
    return {1, {}};
  }
  IOResult ReadFrom(Reader& r) {
    uint8_t b = 0;
    if (base::Error e = r.ReadByte(b); !e.ok()) return {0, std::move(e)};
    V = b != 0;
    return {1, {}};
  }
};

inline constexpr size_t kMaxVarIntLen = 5;

base::Error errVarIntTooBig();

// Decodes a VarInt from any one-byte source (see ByteReader): 7 bits per
// byte, least significant group first, at most six bytes of which the sixth
// must end the number. On failure value is untouched; the count is the number
// of bytes taken either way.
template <ByteReader S>
IOResult ReadVarInt(S& src, int32_t& value) {
  uint32_t v = 0;
  for (int k = 0;; ++k) {
    if (k == 6) return {k, errVarIntTooBig()};
    uint8_t b = 0;
    if (base::Error e = src.ReadByte(b); !e.ok()) return {k, std::move(e)};
    if (k < 5) v |= static_cast<uint32_t>(b & 0x7f) << (7 * k);
    if (!(b & 0x80)) {
      value = static_cast<int32_t>(v);
      return {k + 1, {}};
    }
  }
}

// The same over a span: the hot path for payloads in memory. Returns the
// bytes taken, with the same errors as ReadVarInt.
IOResult DecodeVarInt(const uint8_t* p, const uint8_t* end, int32_t& value);

struct VarInt {
  int32_t V = 0;
  constexpr VarInt() = default;
  constexpr VarInt(int32_t v) : V(v) {}  // NOLINT: implicit
  constexpr operator int32_t() const { return V; }
  static constexpr std::string_view kTypeName = "packet.VarInt";
  static constexpr size_t kMinWireSize = 1;

  // Encoded length: 1 to 5; 5 for every negative value.
  static constexpr int Len(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    int n = 1;
    while (u >= 0x80) {
      u >>= 7;
      ++n;
    }
    return n;
  }
  constexpr int Len() const { return Len(V); }

  // Encodes into buf and returns the bytes used; a buffer too short is a
  // programming error.
  size_t WriteToBytes(std::span<uint8_t> buf) const;

  IOResult WriteTo(Builder& w) const {
    if (static_cast<uint32_t>(V) < 0x80) {  // most identifiers and counts
      w.WriteByte(static_cast<uint8_t>(V));
      return {1, {}};
    }
    return writeLong(w);
  }
  IOResult ReadFrom(Reader& r) {
    if (r.Remaining() > 0 && *r.Current() < 0x80) {
      V = *r.Current();
      r.Skip(1);
      return {1, {}};
    }
    IOResult res = DecodeVarInt(r.Current(), r.Current() + r.Remaining(), V);
    r.Skip(static_cast<size_t>(res.n));
    return res;
  }
  // From any one-byte source, e.g. a socket.
  template <ByteReader S>
  IOResult ReadFromSource(S& src) {
    return ReadVarInt(src, V);
  }

 private:
  IOResult writeLong(Builder& w) const;
};

// VarInt byte count, then the bytes. Not validated as UTF-8; no maximum.
struct String : std::string {
  using std::string::string;
  String() = default;
  String(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit
  static constexpr std::string_view kTypeName = "packet.String";
  static constexpr size_t kMinWireSize = 1;
  IOResult WriteTo(Builder& w) const;
  IOResult ReadFrom(Reader& r);
};

// VarInt byte count, then the bytes; reading reuses the storage.
struct ByteArray : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  ByteArray() = default;
  ByteArray(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}  // NOLINT
  static constexpr std::string_view kTypeName = "packet.ByteArray";
  static constexpr size_t kMinWireSize = 1;
  IOResult WriteTo(Builder& w) const;
  IOResult ReadFrom(Reader& r);
};

// The bytes with no prefix; reading takes everything up to the end.
struct PluginMessageData : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  PluginMessageData() = default;
  PluginMessageData(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}  // NOLINT
  static constexpr std::string_view kTypeName = "packet.PluginMessageData";
  IOResult WriteTo(Builder& w) const;
  IOResult ReadFrom(Reader& r);
};

// 16 bytes in stored order, most significant first, no prefix.
struct UUID : std::array<uint8_t, 16> {
  static constexpr std::string_view kTypeName = "packet.UUID";
  static constexpr size_t kMinWireSize = 16;
  IOResult WriteTo(Builder& w) const;
  IOResult ReadFrom(Reader& r);
  // The 8-4-4-4-12 lower-case hexadecimal form.
  std::string String() const;
  // Accepts the 8-4-4-4-12 form (either case) and the 32 digits without dashes.
  static base::Result<UUID> Parse(std::string_view s);
};

}  // namespace net::packet
