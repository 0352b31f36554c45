#include "net/packet/types.h"

#include <cstring>

#include <fmt/format.h>

namespace net::packet {

namespace detail {

base::Error negativeLength(std::string_view what, int64_t n) {
  return base::errorf("net/packet: {} length is negative: {}", what, n);
}

// Reads a VarInt length prefix and checks that it is not negative.
static IOResult readLength(Reader& r, std::string_view what, int32_t& n) {
  IOResult res = DecodeVarInt(r.Current(), r.Current() + r.Remaining(), n);
  r.Skip(static_cast<size_t>(res.n));
  if (res.ok() && n < 0) res.err = negativeLength(what, n);
  return res;
}

}  // namespace detail

base::Error errVarIntTooBig() {
  static const base::Error e("VarInt is too big");
  return e;
}

IOResult DecodeVarInt(const uint8_t* p, const uint8_t* end, int32_t& value) {
  uint32_t v = 0;
  for (int k = 0;; ++k) {
    if (k == 6) return {k, errVarIntTooBig()};
    if (p == end) return {k, base::eof()};
    uint8_t b = *p++;
    if (k < 5) v |= static_cast<uint32_t>(b & 0x7f) << (7 * k);
    if (!(b & 0x80)) {
      value = static_cast<int32_t>(v);
      return {k + 1, {}};
    }
  }
}

size_t VarInt::WriteToBytes(std::span<uint8_t> buf) const {
  uint32_t u = static_cast<uint32_t>(V);
  size_t i = 0;
  do {
    if (i >= buf.size()) Panic(fmt::format("VarInt.WriteToBytes: buffer of {} bytes is too short", buf.size()));
    uint8_t b = u & 0x7f;
    u >>= 7;
    if (u) b |= 0x80;
    buf[i++] = b;
  } while (u);
  return i;
}

IOResult VarInt::writeLong(Builder& w) const {
  uint8_t tmp[kMaxVarIntLen];
  size_t n = WriteToBytes(tmp);
  w.Write(std::span<const uint8_t>(tmp, n));
  return {static_cast<int64_t>(n), {}};
}

namespace {

IOResult writeBytes(Builder& w, const uint8_t* p, size_t n) {
  VarInt len(static_cast<int32_t>(n));
  IOResult res = len.WriteTo(w);
  w.Write(std::span<const uint8_t>(p, n));
  res.n += static_cast<int64_t>(n);
  return res;
}

}  // namespace

IOResult String::WriteTo(Builder& w) const {
  return writeBytes(w, reinterpret_cast<const uint8_t*>(data()), size());
}

IOResult String::ReadFrom(Reader& r) {
  int32_t n = 0;
  IOResult res = detail::readLength(r, "String", n);
  if (!res.ok()) return res;
  // A length beyond the payload fails the way a short read does, before any
  // allocation; the target keeps its old value.
  if (base::Error e = r.ShortReadError(static_cast<size_t>(n)); !e.ok()) {
    res.n += static_cast<int64_t>(r.Skip(static_cast<size_t>(n)));
    res.err = std::move(e);
    return res;
  }
  assign(reinterpret_cast<const char*>(r.Current()), static_cast<size_t>(n));
  r.Skip(static_cast<size_t>(n));
  res.n += n;
  return res;
}

IOResult ByteArray::WriteTo(Builder& w) const { return writeBytes(w, data(), size()); }

IOResult ByteArray::ReadFrom(Reader& r) {
  int32_t n = 0;
  IOResult res = detail::readLength(r, "ByteArray", n);
  if (!res.ok()) return res;
  if (base::Error e = r.ShortReadError(static_cast<size_t>(n)); !e.ok()) {
    res.n += static_cast<int64_t>(r.Skip(static_cast<size_t>(n)));
    res.err = std::move(e);
    return res;
  }
  assign(r.Current(), r.Current() + n);
  r.Skip(static_cast<size_t>(n));
  res.n += n;
  return res;
}

IOResult PluginMessageData::WriteTo(Builder& w) const {
  w.Write(std::span<const uint8_t>(data(), size()));
  return {static_cast<int64_t>(size()), {}};
}

IOResult PluginMessageData::ReadFrom(Reader& r) {
  size_t n = r.Remaining();
  assign(r.Current(), r.Current() + n);
  r.Skip(n);
  return {static_cast<int64_t>(n), {}};
}

IOResult UUID::WriteTo(Builder& w) const {
  w.Write(std::span<const uint8_t>(data(), size()));
  return {16, {}};
}

IOResult UUID::ReadFrom(Reader& r) { return r.ReadFull(std::span<uint8_t>(data(), size())); }

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[(*this)[i] >> 4]);
    s.push_back(kHex[(*this)[i] & 15]);
  }
  return s;
}

base::Result<UUID> UUID::Parse(std::string_view s) {
  auto bad = [&] { return base::errorf("net/packet: invalid UUID \"{}\"", s); };
  bool dashed = s.size() == 36;
  if (!dashed && s.size() != 32) return bad();
  if (dashed && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return bad();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID u{};
  size_t j = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (dashed && (j == 8 || j == 13 || j == 18 || j == 23)) ++j;
    int hi = hex(s[j]), lo = hex(s[j + 1]);
    if (hi < 0 || lo < 0) return bad();
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
    j += 2;
  }
  return u;
}

}  // namespace net::packet
