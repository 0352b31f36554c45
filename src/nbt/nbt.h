// NBT: the game's binary tree format.
//
// Entry point for packet fields (one named tag in, one named tag out):
//
//   nbt::Decoder d(bytes);                 // std::span<const uint8_t>, read in place
//   d.DisallowUnknownFields();             // optional: unknown compound keys fail
//   base::Result<std::string> root = d.Decode(target);  // root name, or the error
//   d.consumed();                          // bytes read, exact on success
//   root.error().is(nbt::kErrEND)          // true when the root tag was a lone TAG_End,
//                                          // through any wrapping
//
//   nbt::Marshal(out, value, "name");      // appends one named tag to std::vector<uint8_t>&
//
// Targets: bool, integers, float, double, std::string, std::vector, std::array,
// std::map / std::unordered_map with string keys, std::optional, records that
// declare a field table (see nbt/fields.h), nbt::Value (the generic tree) and
// nbt::RawMessage (a captured tag). Decoding stops exactly at the end of the
// named tag and never reads ahead.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nbt {

enum : uint8_t {
  TagEnd = 0,
  TagByte = 1,
  TagShort = 2,
  TagInt = 3,
  TagLong = 4,
  TagFloat = 5,
  TagDouble = 6,
  TagByteArray = 7,
  TagString = 8,
  TagList = 9,
  TagCompound = 10,
  TagIntArray = 11,
  TagLongArray = 12,
};

// Compounds and lists nested deeper than this fail instead of recursing on.
inline constexpr int kMaxDepth = 512;

// "unexpected TAG_End": a TAG_End where a value was expected.
inline constexpr base::Kind kErrEND{"unexpected TAG_End"};
// Nesting deeper than kMaxDepth.
inline constexpr base::Kind kTooDeep{"nbt nesting too deep"};

base::Error ErrEND();

// A name quoted for error texts (text::Quote); very long names are cut so
// that an error path through deep nesting stays small.
std::string quoteName(std::string_view name);

// Reads NBT from a byte span. Every read checks the remaining length first.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) noexcept
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  Decoder& DisallowUnknownFields(bool on = true) {
    disallowUnknown_ = on;
    return *this;
  }
  bool disallowUnknownFields() const { return disallowUnknown_; }

  // Reads one named tag into v; returns the root tag's name.
  template <class T>
  base::Result<std::string> Decode(T& v);

  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }

  // Primitive reads, for hooks. "EOF" when nothing was left, "unexpected
  // EOF" when only part of the item was. The output is written on failure
  // too (zero, or null for take), so that no caller reads an indeterminate
  // value whatever it does with the error.
  base::Error readByte(uint8_t& b) {
    if (p_ == end_) {
      b = 0;
      return base::eof();
    }
    b = *p_++;
    return {};
  }
  base::Error take(size_t n, const uint8_t*& out) {
    if (remaining() < n) {
      bool none = p_ == end_;
      p_ = end_;
      out = nullptr;
      return none ? base::eof() : base::unexpectedEOF();
    }
    out = p_;
    p_ += n;
    return {};
  }
  template <class I>
  base::Error readInt(I& v) {
    const uint8_t* b = nullptr;
    if (auto e = take(sizeof(I), b); !e.ok()) return e;
    std::make_unsigned_t<I> u = 0;
    for (size_t i = 0; i < sizeof(I); i++) u = static_cast<std::make_unsigned_t<I>>((u << 8) | b[i]);
    v = static_cast<I>(u);
    return {};
  }
  base::Error readFloat(float& f) {
    uint32_t u = 0;
    if (auto e = readInt(u); !e.ok()) return e;
    std::memcpy(&f, &u, 4);
    return {};
  }
  base::Error readDouble(double& f) {
    uint64_t u = 0;
    if (auto e = readInt(u); !e.ok()) return e;
    std::memcpy(&f, &u, 8);
    return {};
  }
  // A 2-byte signed length and that many bytes, viewed in place.
  base::Error readString(std::string_view& s);
  // A tag id and, unless it is TagEnd, the name.
  base::Error readHeader(uint8_t& tag, std::string_view& name);
  // Skips one payload of the given kind.
  base::Error skip(uint8_t tag);

  // Depth accounting around every compound and list payload.
  base::Error enter() {
    if (++depth_ > kMaxDepth) return depthError();
    return {};
  }
  void leave() { --depth_; }

 private:
  static base::Error depthError();

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  bool disallowUnknown_ = false;
  int depth_ = 0;
};

// Appends NBT to a byte vector.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}
  // Writes v as one named tag.
  template <class T>
  base::Error Encode(const T& v, std::string_view name);

 private:
  std::vector<uint8_t>& out_;
};

// A captured tag: its id and its payload bytes as they were on the wire.
struct RawMessage {
  uint8_t Type = TagEnd;
  std::vector<uint8_t> Data;

  uint8_t TagType() const { return Type; }
  base::Error MarshalNBT(std::vector<uint8_t>& out) const {
    out.insert(out.end(), Data.begin(), Data.end());
    return {};
  }
  base::Error UnmarshalNBT(uint8_t tag, Decoder& d);
  // Decodes Data as a payload of kind Type into v, skipping unknown keys.
  template <class T>
  base::Error Unmarshal(T& v) const;
  // Stringified NBT of the payload, or "<Invalid: error>".
  std::string String() const;

  bool operator==(const RawMessage&) const = default;
};

// The generic tree. The alternative's index is the tag id; index 0 (no value)
// has no tag and cannot be written.
struct Value;
using List = std::vector<Value>;
using Compound = std::map<std::string, Value, std::less<>>;

struct Value {
  using Storage = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, float, double,
                               std::vector<uint8_t>, std::string, List, Compound,
                               std::vector<int32_t>, std::vector<int64_t>>;
  Storage v;

  Value() = default;
  template <class X>
    requires(!std::same_as<std::remove_cvref_t<X>, Value> && std::constructible_from<Storage, X>)
  Value(X&& x) : v(std::forward<X>(x)) {}  // NOLINT: implicit like the variant

  uint8_t tag() const { return static_cast<uint8_t>(v.index()); }
  template <class X>
  X* get_if() {
    return std::get_if<X>(&v);
  }
  template <class X>
  const X* get_if() const {
    return std::get_if<X>(&v);
  }
  bool operator==(const Value& o) const { return v == o.v; }
};

// Decodes one payload of kind `tag` into the generic tree.
base::Error decodeGeneric(Decoder& d, uint8_t tag, Value& v);
// Appends the stringified form of one payload of kind `tag`.
base::Error StringifiedMessage(Decoder& d, uint8_t tag, std::string& out);

// One named tag from `in` into v. consumed (optional) gets the bytes read.
template <class T>
base::Error Unmarshal(std::span<const uint8_t> in, T& v, size_t* consumed = nullptr,
                      bool disallowUnknownFields = false) {
  Decoder d(in);
  d.DisallowUnknownFields(disallowUnknownFields);
  auto r = d.Decode(v);
  if (consumed) *consumed = d.consumed();
  return r ? base::Error() : r.error();
}

// Appends v to out as one named tag.
template <class T>
base::Error Marshal(std::vector<uint8_t>& out, const T& v, std::string_view name = "") {
  return Encoder(out).Encode(v, name);
}

}  // namespace nbt

#include "nbt/codec.h"
