// Typed decoding and encoding; included by nbt/nbt.h.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nbt/fields.h"
#include "nbt/nbt.h"
#include "nbt/typeinfo.h"

namespace nbt {

template <class T>
base::Error decodeValue(Decoder& d, uint8_t tag, T& v);
template <class T>
uint8_t tagOf(const T& v);
template <class T>
base::Error encodePayload(std::vector<uint8_t>& out, uint8_t tag, const T& v);

// A value that has no tag (an empty Value).
inline constexpr uint8_t kNoTag = 0xFF;

namespace detail {

base::Error mismatch(const char* tagName, std::string_view target);
base::Error unknownTag(uint8_t tag);
base::Error eofFor(size_t remaining);
base::Error unknownField(std::string_view name);
base::Error wrapTag(std::string_view name, base::Error cause);
// Smallest payload size of a kind, to bound what a count may reserve.
size_t minPayload(uint8_t tag);
base::Error writeString(std::vector<uint8_t>& out, std::string_view s);
base::Error writeHeader(std::vector<uint8_t>& out, uint8_t tag, std::string_view name);

template <class I>
inline void putInt(std::vector<uint8_t>& out, I v) {
  auto u = static_cast<std::make_unsigned_t<I>>(v);
  uint8_t b[sizeof(I)];
  for (size_t i = 0; i < sizeof(I); i++) b[i] = static_cast<uint8_t>(u >> (8 * (sizeof(I) - 1 - i)));
  out.insert(out.end(), b, b + sizeof(I));
}
inline void putFloat(std::vector<uint8_t>& out, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  putInt(out, u);
}
inline void putDouble(std::vector<uint8_t>& out, double f) {
  uint64_t u;
  std::memcpy(&u, &f, 8);
  putInt(out, u);
}

template <class T>
constexpr bool isByteElem = std::same_as<T, uint8_t> || std::same_as<T, int8_t>;

// A 4-byte signed count; negative counts fail with `negative`.
inline base::Error readCount(Decoder& d, int32_t& n, const char* negative) {
  if (auto e = d.readInt(n); !e.ok()) return e;
  if (n < 0) return base::Error(negative);
  return {};
}

template <class I, class T>
base::Error readIntArray(Decoder& d, int32_t n, std::vector<T>& out) {
  const uint8_t* p = nullptr;
  if (d.remaining() / sizeof(I) < static_cast<size_t>(n)) return eofFor(d.remaining());
  if (auto e = d.take(static_cast<size_t>(n) * sizeof(I), p); !e.ok()) return e;
  out.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++, p += sizeof(I)) {
    std::make_unsigned_t<I> u = 0;
    for (size_t k = 0; k < sizeof(I); k++) u = static_cast<std::make_unsigned_t<I>>((u << 8) | p[k]);
    out[static_cast<size_t>(i)] = static_cast<T>(static_cast<I>(u));
  }
  return {};
}

template <class R>
base::Error decodeRecord(Decoder& d, R& rec) {
  const FieldTable& table = fieldTable<R>();
  if (auto e = d.enter(); !e.ok()) return e;
  for (;;) {
    uint8_t tag = 0;
    std::string_view name;
    if (auto e = d.readHeader(tag, name); !e.ok()) return e;
    if (tag == TagEnd) break;
    const FieldInfo* f = table.find(name);
    if (!f) {
      if (d.disallowUnknownFields()) return unknownField(name);
      if (auto e = d.skip(tag); !e.ok()) return e;
      continue;
    }
    if (auto e = f->ops->decode(&rec, d, tag); !e.ok()) return wrapTag(name, std::move(e));
  }
  d.leave();
  return {};
}

template <class M>
base::Error decodeMap(Decoder& d, M& m) {
  using V = typename MapOf<M>::mapped;
  if (auto e = d.enter(); !e.ok()) return e;
  for (;;) {
    uint8_t tag = 0;
    std::string_view name;
    if (auto e = d.readHeader(tag, name); !e.ok()) return e;
    if (tag == TagEnd) break;
    V elem{};
    if (auto e = decodeValue(d, tag, elem); !e.ok()) return wrapTag(name, std::move(e));
    m.insert_or_assign(std::string(name), std::move(elem));
  }
  d.leave();
  return {};
}

template <class U, class A>
base::Error decodeList(Decoder& d, std::vector<U, A>& v) {
  uint8_t elem = 0;
  int32_t n = 0;
  if (auto e = d.readByte(elem); !e.ok()) return e;
  if (auto e = readCount(d, n, "list length less than 0"); !e.ok()) return e;
  if (auto e = d.enter(); !e.ok()) return e;
  v.clear();
  // Never trust the count beyond what the remaining bytes could hold.
  v.reserve(std::min(static_cast<size_t>(n), d.remaining() / minPayload(elem)));
  for (int32_t i = 0; i < n; i++) {
    v.emplace_back();
    if (auto e = decodeValue(d, elem, v.back()); !e.ok()) return e;
  }
  d.leave();
  return {};
}

template <class U, size_t N>
base::Error decodeList(Decoder& d, std::array<U, N>& v) {
  uint8_t elem = 0;
  int32_t n = 0;
  if (auto e = d.readByte(elem); !e.ok()) return e;
  if (auto e = readCount(d, n, "list length less than 0"); !e.ok()) return e;
  if (static_cast<size_t>(n) > N)
    return base::errorf("TagList has len {}, but array {} only has len {}", n, typeName<std::array<U, N>>(), N);
  if (auto e = d.enter(); !e.ok()) return e;
  for (int32_t i = 0; i < n; i++) {
    if (auto e = decodeValue(d, elem, v[static_cast<size_t>(i)]); !e.ok()) return e;
  }
  d.leave();
  return {};
}

template <class T>
base::Error decodeText(Decoder& d, T& v) {
  std::string_view s;
  if (auto e = d.readString(s); !e.ok()) return e;
  if constexpr (std::same_as<T, std::string>) {
    v.assign(s);
    return {};
  } else {
    return v.UnmarshalText(s);
  }
}

template <class C, class M>
struct MemberOps final : FieldOps {
  explicit MemberOps(M C::*m) : member(m) {}
  M C::*member;

  base::Error decode(void* rec, Decoder& d, uint8_t tag) const override {
    return decodeValue(d, tag, static_cast<C*>(rec)->*member);
  }
  base::Error encode(const void* rec, std::vector<uint8_t>& out, std::string_view key,
                     unsigned opts) const override;
  bool empty(const void* rec) const override;
};

template <class C, class E>
struct EmbedOps final : FieldOps {
  EmbedOps(E C::*m, std::unique_ptr<FieldOps> in) : member(m), inner(std::move(in)) {}
  E C::*member;
  std::unique_ptr<FieldOps> inner;

  static auto* target(void* rec, E C::*m) {
    E& e = static_cast<C*>(rec)->*m;
    if constexpr (Optional<E>) {
      if (!e) e.emplace();
      return &*e;
    } else {
      return &e;
    }
  }
  static const auto* target(const void* rec, E C::*m) {
    const E& e = static_cast<const C*>(rec)->*m;
    if constexpr (Optional<E>)
      return &*e;
    else
      return &e;
  }

  base::Error decode(void* rec, Decoder& d, uint8_t tag) const override {
    return inner->decode(target(rec, member), d, tag);
  }
  base::Error encode(const void* rec, std::vector<uint8_t>& out, std::string_view key,
                     unsigned opts) const override {
    return inner->encode(target(rec, member), out, key, opts);
  }
  bool empty(const void* rec) const override { return inner->empty(target(rec, member)); }
  bool present(const void* rec) const override {
    if constexpr (Optional<E>) {
      if (!(static_cast<const C*>(rec)->*member)) return false;
    }
    return inner->present(target(rec, member));
  }
};

template <class C, class M>
void addCandidate(const FieldDef<C, M>& f, int depth, std::vector<Candidate>& out) {
  out.push_back(Candidate{f.key, depth, f.tagged, f.opts, std::make_unique<MemberOps<C, M>>(f.member)});
}

template <class T>
struct EmbeddedRecord {
  using type = T;
};
template <class U>
struct EmbeddedRecord<std::optional<U>> {
  using type = U;
};

template <class C, class M>
void addCandidate(const EmbedDef<C, M>& f, int depth, std::vector<Candidate>& out) {
  using E = typename EmbeddedRecord<M>::type;
  static_assert(Record<E>, "nbt::embed needs a record with a field table");
  std::vector<Candidate> inner;
  collect<E>(depth + 1, inner);
  for (auto& c : inner) {
    c.ops = std::make_unique<EmbedOps<C, M>>(f.member, std::move(c.ops));
    out.push_back(std::move(c));
  }
}

template <class C>
void collect(int depth, std::vector<Candidate>& out) {
  std::apply([&](const auto&... f) { (addCandidate(f, depth, out), ...); }, recordFields<C>());
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (Integer<T> || std::floating_point<T>) return v == 0;
  else if constexpr (std::same_as<T, std::string> || Vector<T> || Map<T>) return v.empty();
  else if constexpr (Array<T>) return ArrayOf<T>::size == 0;
  else if constexpr (Optional<T>) return !v.has_value();
  else if constexpr (std::same_as<T, Value>) return v.v.index() == 0;
  else return false;
}

template <class C, class M>
bool MemberOps<C, M>::empty(const void* rec) const {
  return isEmpty(static_cast<const C*>(rec)->*member);
}

template <class C, class M>
base::Error MemberOps<C, M>::encode(const void* rec, std::vector<uint8_t>& out, std::string_view key,
                                    unsigned opts) const {
  const M& v = static_cast<const C*>(rec)->*member;
  uint8_t tag = tagOf(v);
  if (opts & AsList) {
    if (tag != TagByteArray && tag != TagIntArray && tag != TagLongArray)
      return base::errorf("invalid use of ,list struct tag, trying to encode {} as TagList", typeName<M>());
    tag = TagList;
  }
  if (tag == kNoTag) return base::errorf("encode {} error: unsupport type {}", quoteName(key), typeName<M>());
  if (auto e = writeHeader(out, tag, key); !e.ok()) return e;
  return encodePayload(out, tag, v);
}

// The element tag of a list: from its first element, or from the element
// type when it is empty.
template <class E, class Seq>
uint8_t listElemTag(const Seq& s) {
  if (std::size(s)) return tagOf<E>(s[0]);
  if constexpr (std::same_as<E, Value>)
    return kNoTag;
  else
    return tagOf(E{});
}

template <class Seq>
base::Error encodeSeq(std::vector<uint8_t>& out, uint8_t tag, const Seq& s) {
  using E = typename Seq::value_type;
  size_t n = std::size(s);
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return base::errorf("list of {} elements is too long for NBT", n);
  uint8_t elem = listElemTag<E>(s);
  if (tag == TagList) {
    if (elem == kNoTag) {
      if (n) return base::errorf("unsupport type {}", typeName<E>());
      elem = TagEnd;
    }
    out.push_back(elem);
  }
  putInt(out, static_cast<int32_t>(n));
  if constexpr (isByteElem<E> && Vector<Seq>) {
    if (tag == TagByteArray) {
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      out.insert(out.end(), p, p + n);
      return {};
    }
  }
  for (size_t i = 0; i < n; i++) {
    const E& x = s[i];
    if constexpr (std::same_as<E, Value> || Marshaler<E>) {
      // Every element must share the list's kind, or the list could not be
      // read back.
      if (uint8_t t = tagOf(x); t != elem)
        return base::errorf("list element has tag {:#04x}, but the list holds {:#04x}", t == kNoTag ? 0 : t, elem);
    }
    if (auto e = encodePayload(out, elem, x); !e.ok()) return e;
  }
  return {};
}

}  // namespace detail

template <class T>
base::Error decodeValue(Decoder& d, uint8_t tag, T& v) {
  using namespace detail;
  if constexpr (Unmarshaler<T>) {
    return v.UnmarshalNBT(tag, d);
  } else if constexpr (Optional<T>) {
    if (tag == TagEnd) return ErrEND();
    if (!v) v.emplace();
    return decodeValue(d, tag, *v);
  } else if constexpr (std::same_as<T, Value>) {
    return decodeGeneric(d, tag, v);
  } else {
    switch (tag) {
      case TagEnd:
        return ErrEND();
      case TagByte:
        if constexpr (std::same_as<T, bool> || Integer<T>) {
          uint8_t b = 0;
          if (auto e = d.readByte(b); !e.ok()) return e;
          if constexpr (std::same_as<T, bool>)
            v = b != 0;
          else
            v = static_cast<T>(static_cast<int8_t>(b));
          return {};
        } else {
          return mismatch("TagByte", kindName<T>());
        }
      case TagShort:
        if constexpr (Integer<T> && sizeof(T) >= 2) {
          int16_t x = 0;
          if (auto e = d.readInt(x); !e.ok()) return e;
          v = static_cast<T>(x);
          return {};
        } else {
          return mismatch("TagShort", kindName<T>());
        }
      case TagInt:
        if constexpr (Integer<T> && sizeof(T) >= 4) {
          int32_t x = 0;
          if (auto e = d.readInt(x); !e.ok()) return e;
          v = static_cast<T>(x);
          return {};
        } else {
          return mismatch("TagInt", kindName<T>());
        }
      case TagLong:
        if constexpr (Integer<T> && sizeof(T) == 8) {
          int64_t x = 0;
          if (auto e = d.readInt(x); !e.ok()) return e;
          v = static_cast<T>(x);
          return {};
        } else {
          return mismatch("TagLong", kindName<T>());
        }
      case TagFloat:
        if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
          float f = 0;
          if (auto e = d.readFloat(f); !e.ok()) return e;
          v = f;
          return {};
        } else {
          return mismatch("TagFloat", kindName<T>());
        }
      case TagDouble:
        if constexpr (std::same_as<T, double>) {
          return d.readDouble(v);
        } else {
          return mismatch("TagDouble", kindName<T>());
        }
      case TagByteArray:
        if constexpr (Vector<T>) {
          using E = typename VectorOf<T>::elem;
          if constexpr (isByteElem<E>) {
            int32_t n = 0;
            const uint8_t* p = nullptr;
            if (auto e = readCount(d, n, "byte array len less than 0"); !e.ok()) return e;
            if (auto e = d.take(static_cast<size_t>(n), p); !e.ok()) return e;
            v.resize(static_cast<size_t>(n));
            if (n) std::memcpy(v.data(), p, static_cast<size_t>(n));
            return {};
          } else {
            return base::Error("cannot parse TagByteArray to slice of " + typeName<E>());
          }
        } else {
          return base::Error("cannot parse TagByteArray to " + typeName<T>());
        }
      case TagString:
        if constexpr (std::same_as<T, std::string> || TextUnmarshaler<T>) {
          return decodeText(d, v);
        } else {
          return mismatch("TagString", kindName<T>());
        }
      case TagList:
        if constexpr (Vector<T> || Array<T>) {
          return decodeList(d, v);
        } else {
          return mismatch("TagList", kindName<T>());
        }
      case TagCompound:
        if constexpr (Record<T>) {
          return decodeRecord(d, v);
        } else if constexpr (Map<T>) {
          if constexpr (std::same_as<typename MapOf<T>::key, std::string>)
            return decodeMap(d, v);
          else
            return base::Error("cannot parse TagCompound as " + typeName<T>());
        } else if constexpr (TextUnmarshaler<T>) {
          return base::Error("cannot decode TagCompound as string");
        } else {
          return mismatch("TagCompound", kindName<T>());
        }
      case TagIntArray:
      case TagLongArray: {
        const bool isInt = tag == TagIntArray;
        const char* what = isInt ? "TagIntArray" : "TagLongArray";
        if constexpr (Vector<T> || Array<T>) {
          using E = std::conditional_t<Vector<T>, VectorOf<T>, ArrayOf<T>>;
          using Elem = typename E::elem;
          int32_t n = 0;
          if (auto e = readCount(d, n, isInt ? "int array len less than 0" : "long array len less than 0"); !e.ok())
            return e;
          if constexpr (Vector<T>) {
            constexpr bool ints = std::same_as<Elem, int32_t> || std::same_as<Elem, int64_t>;
            constexpr bool longs = std::same_as<Elem, int64_t> || std::same_as<Elem, uint64_t>;
            if (isInt) {
              if constexpr (ints) return readIntArray<int32_t>(d, n, v);
            } else {
              if constexpr (longs) return readIntArray<int64_t>(d, n, v);
            }
            return base::errorf("cannot parse {} to {}", what, typeName<T>());
          } else {
            if (!isInt) return base::errorf("cannot parse {} to {}, it must be a slice", what, typeName<T>());
            if constexpr (std::same_as<Elem, int32_t> || std::same_as<Elem, int64_t>) {
              if (static_cast<size_t>(n) != E::size)
                return base::errorf("cannot parse {} to {}, length not match", what, typeName<T>());
              std::vector<Elem> tmp;
              if (auto e = readIntArray<int32_t>(d, n, tmp); !e.ok()) return e;
              std::copy(tmp.begin(), tmp.end(), v.begin());
              return {};
            } else {
              return base::errorf("cannot parse {} to {}", what, typeName<T>());
            }
          }
        } else {
          return base::errorf("cannot parse {} to {}, it must be a slice", what, typeName<T>());
        }
      }
      default:
        return unknownTag(tag);
    }
  }
}

template <class T>
uint8_t tagOf(const T& v) {
  if constexpr (Marshaler<T>) {
    return static_cast<uint8_t>(v.TagType());
  } else if constexpr (TextMarshaler<T>) {
    return TagString;
  } else if constexpr (std::same_as<T, bool> || (Integer<T> && sizeof(T) == 1)) {
    return TagByte;
  } else if constexpr (Integer<T>) {
    return sizeof(T) == 2 ? TagShort : sizeof(T) == 4 ? TagInt : TagLong;
  } else if constexpr (std::same_as<T, float>) {
    return TagFloat;
  } else if constexpr (std::same_as<T, double>) {
    return TagDouble;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                       std::same_as<T, const char*>) {
    return TagString;
  } else if constexpr (Record<T> || Map<T>) {
    return TagCompound;
  } else if constexpr (Optional<T>) {
    using U = typename detail::OptionalOf<T>::elem;
    return v ? tagOf(*v) : tagOf(U{});
  } else if constexpr (Vector<T> || Array<T>) {
    // A generic list stays a TagList whatever its elements: the tree has its
    // own alternatives for the array kinds, so a round trip keeps the kind.
    if constexpr (std::same_as<typename T::value_type, Value>) return TagList;
    uint8_t elem = detail::listElemTag<typename T::value_type>(v);
    switch (elem) {
      case TagByte:
        return TagByteArray;
      case TagInt:
        return TagIntArray;
      case TagLong:
        return TagLongArray;
      default:
        return TagList;
    }
  } else if constexpr (std::same_as<T, Value>) {
    return v.v.index() == 0 ? kNoTag : static_cast<uint8_t>(v.v.index());
  } else {
    static_assert(sizeof(T) == 0, "type has no NBT form");
  }
}

base::Error encodeGeneric(std::vector<uint8_t>& out, const Value& v);

template <class T>
base::Error encodePayload(std::vector<uint8_t>& out, uint8_t tag, const T& v) {
  using namespace detail;
  if constexpr (Marshaler<T>) {
    return v.MarshalNBT(out);
  } else if constexpr (TextMarshaler<T>) {
    auto r = v.MarshalText();
    if (!r) return r.error();
    return writeString(out, *r);
  } else if constexpr (std::same_as<T, bool>) {
    out.push_back(v ? 1 : 0);
    return {};
  } else if constexpr (Integer<T>) {
    putInt(out, v);
    return {};
  } else if constexpr (std::same_as<T, float>) {
    putFloat(out, v);
    return {};
  } else if constexpr (std::same_as<T, double>) {
    putDouble(out, v);
    return {};
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return writeString(out, v);
  } else if constexpr (std::same_as<T, const char*>) {
    return writeString(out, v);
  } else if constexpr (Optional<T>) {
    using U = typename OptionalOf<T>::elem;
    if (v) return encodePayload(out, tag, *v);
    return encodePayload(out, tag, U{});
  } else if constexpr (Vector<T> || Array<T>) {
    return encodeSeq(out, tag, v);
  } else if constexpr (Record<T>) {
    const FieldTable& table = fieldTable<T>();
    for (const auto& f : table.fields) {
      if (!f.ops->present(&v)) continue;
      if ((f.opts & OmitEmpty) && f.ops->empty(&v)) continue;
      if (auto e = f.ops->encode(&v, out, f.key, f.opts); !e.ok()) return e;
    }
    out.push_back(TagEnd);
    return {};
  } else if constexpr (Map<T>) {
    using K = typename MapOf<T>::key;
    using V = typename MapOf<T>::mapped;
    for (const auto& [k, val] : v) {
      std::string key;
      if constexpr (TextMarshaler<K>) {
        auto r = k.MarshalText();
        if (!r) return r.error();
        key = std::move(*r);
      } else {
        static_assert(std::same_as<K, std::string>, "NBT map keys must be strings");
        key = k;
      }
      uint8_t t = tagOf(val);
      if (t == kNoTag) return base::errorf("encoding {} error: unsupport type {}", quoteName(key), typeName<V>());
      if (auto e = writeHeader(out, t, key); !e.ok()) return e;
      if (auto e = encodePayload(out, t, val); !e.ok()) return e;
    }
    out.push_back(TagEnd);
    return {};
  } else if constexpr (std::same_as<T, Value>) {
    return encodeGeneric(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no NBT form");
  }
}

template <class T>
base::Result<std::string> Decoder::Decode(T& v) {
  uint8_t tag = 0;
  std::string_view name;
  if (auto e = readHeader(tag, name); !e.ok()) return base::Error::wrap("nbt: ", std::move(e));
  if (auto e = decodeValue(*this, tag, v); !e.ok())
    return base::Error::wrap("nbt: fail to decode tag " + quoteName(name) + ": ", std::move(e));
  return std::string(name);
}

template <class T>
base::Error Encoder::Encode(const T& v, std::string_view name) {
  uint8_t tag = tagOf(v);
  if (tag == kNoTag) return base::Error("unsupported type 0x0");
  if (auto e = detail::writeHeader(out_, tag, name); !e.ok()) return e;
  return encodePayload(out_, tag, v);
}

template <class T>
base::Error RawMessage::Unmarshal(T& v) const {
  Decoder d(Data);
  return decodeValue(d, Type, v);
}

}  // namespace nbt
