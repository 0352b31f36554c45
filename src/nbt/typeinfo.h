// Compile-time shapes of NBT targets, and the kind and type names used in
// error texts ("float32", "slice", "[2]int32", "map[int32]string").
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nbt {

class Decoder;
struct Value;
struct RawMessage;

// A record declares its field table either as a member
//   static constexpr auto nbtFields() { return std::make_tuple(nbt::field(...), ...); }
// or, for types of other modules, by specialising
//   template <> struct nbt::Fields<T> { static constexpr auto get() { ... } };
template <class T>
struct Fields {};

template <class T>
concept Record = requires { Fields<T>::get(); } || requires { T::nbtFields(); };

template <class T>
constexpr auto recordFields() {
  if constexpr (requires { Fields<T>::get(); })
    return Fields<T>::get();
  else
    return T::nbtFields();
}

// Hooks: a type that reads or writes its own payload.
template <class T>
concept Unmarshaler = requires(T& t, uint8_t tag, Decoder& d) {
  { t.UnmarshalNBT(tag, d) } -> std::same_as<base::Error>;
};
template <class T>
concept Marshaler = requires(const T& t, std::vector<uint8_t>& out) {
  { t.TagType() } -> std::convertible_to<uint8_t>;
  { t.MarshalNBT(out) } -> std::same_as<base::Error>;
};
// A type that converts itself from and to text travels as a TagString.
template <class T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<base::Error>;
};
template <class T>
concept TextMarshaler = requires(const T& t) {
  { t.MarshalText() } -> std::same_as<base::Result<std::string>>;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

namespace detail {

template <class T>
struct VectorOf : std::false_type {};
template <class U, class A>
struct VectorOf<std::vector<U, A>> : std::true_type {
  using elem = U;
};

template <class T>
struct ArrayOf : std::false_type {};
template <class U, size_t N>
struct ArrayOf<std::array<U, N>> : std::true_type {
  using elem = U;
  static constexpr size_t size = N;
};

template <class T>
struct MapOf : std::false_type {};
template <class K, class V, class C, class A>
struct MapOf<std::map<K, V, C, A>> : std::true_type {
  using key = K;
  using mapped = V;
};
template <class K, class V, class H, class E, class A>
struct MapOf<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using key = K;
  using mapped = V;
};

template <class T>
struct OptionalOf : std::false_type {};
template <class U>
struct OptionalOf<std::optional<U>> : std::true_type {
  using elem = U;
};

// "ns::Type" from the compiler's own spelling of T.
std::string qualifiedName(std::string_view prettyFunction);

template <class T>
std::string_view prettyName() {
  return __PRETTY_FUNCTION__;
}

}  // namespace detail

template <class T>
concept Vector = detail::VectorOf<T>::value;
template <class T>
concept Array = detail::ArrayOf<T>::value;
template <class T>
concept Map = detail::MapOf<T>::value;
template <class T>
concept Optional = detail::OptionalOf<T>::value;

// The type name of T in error texts, which keep the fixed, language-neutral
// notation they have always used (sizes in bits, element types after the
// brackets): "int32", "[]uint8", "[2]int32", "map[string]int32", "*int32",
// "interface {}" (the generic value), "registry.Dimension".
template <class T>
const std::string& typeName() {
  static const std::string name = [] {
    if constexpr (std::same_as<T, bool>) return std::string("bool");
    else if constexpr (std::same_as<T, int8_t>) return std::string("int8");
    else if constexpr (std::same_as<T, int16_t>) return std::string("int16");
    else if constexpr (std::same_as<T, int32_t>) return std::string("int32");
    else if constexpr (std::same_as<T, int64_t>) return std::string("int64");
    else if constexpr (std::same_as<T, uint8_t>) return std::string("uint8");
    else if constexpr (std::same_as<T, uint16_t>) return std::string("uint16");
    else if constexpr (std::same_as<T, uint32_t>) return std::string("uint32");
    else if constexpr (std::same_as<T, uint64_t>) return std::string("uint64");
    else if constexpr (Integer<T>) return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    else if constexpr (std::same_as<T, float>) return std::string("float32");
    else if constexpr (std::same_as<T, double>) return std::string("float64");
    else if constexpr (std::same_as<T, std::string>) return std::string("string");
    else if constexpr (std::same_as<T, Value>) return std::string("interface {}");
    else if constexpr (Vector<T>) return "[]" + typeName<typename detail::VectorOf<T>::elem>();
    else if constexpr (Array<T>)
      return "[" + std::to_string(detail::ArrayOf<T>::size) + "]" + typeName<typename detail::ArrayOf<T>::elem>();
    else if constexpr (Map<T>)
      return "map[" + typeName<typename detail::MapOf<T>::key>() + "]" +
             typeName<typename detail::MapOf<T>::mapped>();
    else if constexpr (Optional<T>) return "*" + typeName<typename detail::OptionalOf<T>::elem>();
    else return detail::qualifiedName(detail::prettyName<T>());
  }();
  return name;
}

// The kind name of a target in the same notation: "bool", "int8", "float32",
// "string", "slice", "array", "map", "struct", "interface".
template <class T>
const char* kindName() {
  if constexpr (std::same_as<T, bool> || Integer<T> || std::same_as<T, float> || std::same_as<T, double> ||
                std::same_as<T, std::string>)
    return typeName<T>().c_str();
  else if constexpr (std::same_as<T, Value>) return "interface";
  else if constexpr (Vector<T>) return "slice";
  else if constexpr (Array<T>) return "array";
  else if constexpr (Map<T>) return "map";
  else if constexpr (Optional<T>) return kindName<typename detail::OptionalOf<T>::elem>();
  else return "struct";
}

}  // namespace nbt
