// NBTField: one NBT named tag embedded in a packet payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nbt/nbt.h"
#include "net/packet/io.h"

namespace net::packet {

namespace detail {
template <class U>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;
}  // namespace detail

// TagName names the root tag on writing; V points at the value written or
// filled; AllowUnknownFields lets compound keys without a member in V pass on
// reading (they are an error otherwise).
template <class T>
struct NBTField {
  std::string TagName;
  T* V = nullptr;
  bool AllowUnknownFields = false;

  NBTField(std::string_view tagName, T* v, bool allowUnknownFields = false)
      : TagName(tagName), V(v), AllowUnknownFields(allowUnknownFields) {}

  static constexpr std::string_view kTypeName = "packet.NBTField";
  static constexpr size_t kMinWireSize = 1;

  // Nothing in V (a null pointer, an empty optional or an empty nbt::Value)
  // is the single byte 0x00, a lone TAG_End.
  IOResult WriteTo(Builder& w) const {
    if (holdsNothing()) {
      w.WriteByte(nbt::TagEnd);
      return {1, {}};
    }
    std::vector<uint8_t>& out = w.Buffer();
    size_t before = out.size();
    base::Error err;
    if constexpr (isOptional) {
      err = nbt::Marshal(out, **V, TagName);
    } else {
      err = nbt::Marshal(out, *V, TagName);
    }
    return {static_cast<int64_t>(out.size() - before), std::move(err)};
  }

  // A TAG_End where the root tag should be means no NBT: one byte is taken,
  // it is a success and V is untouched. The root tag's name is discarded.
  IOResult ReadFrom(Reader& r) {
    if (r.Remaining() > 0 && *r.Current() == nbt::TagEnd) {
      r.Skip(1);
      return {1, {}};
    }
    if (V == nullptr) Panic("NBTField: no value to decode into");
    nbt::Decoder d(std::span<const uint8_t>(r.Current(), r.Remaining()));
    d.DisallowUnknownFields(!AllowUnknownFields);
    base::Result<std::string> root = d.Decode(*V);
    r.Skip(d.consumed());
    if (!root) return {static_cast<int64_t>(d.consumed()), root.error()};
    return {static_cast<int64_t>(d.consumed()), {}};
  }

 private:
  static constexpr bool isOptional = detail::kIsOptional<std::remove_cv_t<T>>;

  bool holdsNothing() const {
    if (V == nullptr) return true;
    if constexpr (isOptional) {
      return !V->has_value();
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, nbt::Value>) {
      return V->tag() == nbt::TagEnd;
    } else {
      return false;
    }
  }
};

template <class T>
NBTField(std::string_view, T*, bool = false) -> NBTField<T>;

}  // namespace net::packet
