// Composite fields: Tuple (fields in order), Opt (a field whose presence is
// decided elsewhere), Ary (a length-prefixed list) and Option (a Boolean then
// a value).
//
// Tuple, Opt and Ary hold what they are given the way std::forward would keep
// it: an lvalue by reference (so decoding fills the caller's object and a
// presence flag is looked at when it is needed), a temporary by value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "net/packet/io.h"
#include "net/packet/types.h"

namespace net::packet {

namespace detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

base::Error wrapTuple(size_t i, const std::string& type, base::Error cause);
base::Error aryTooLong(int64_t n, size_t remaining);

}  // namespace detail

template <class... Ts>
struct Tuple {
  std::tuple<Ts...> Elems;

  explicit Tuple(Ts... elems) : Elems(std::forward<Ts>(elems)...) {}

  static std::string TypeName() { return "packet.Tuple"; }
  static constexpr size_t kMinWireSize = (MinWireSize<std::remove_cvref_t<Ts>>() + ... + 0);

  // Each element in order; the first error is returned unchanged.
  IOResult WriteTo(Builder& w) const
    requires(FieldEncoder<std::remove_cvref_t<Ts>> && ...)
  {
    IOResult total;
    std::apply(
        [&](const auto&... e) {
          (void)((writeOne(e, w, total)) && ...);
        },
        Elems);
    return total;
  }

  // Each element in order; the first error becomes
  // "decode tuple[i] <type> error: " + the cause.
  IOResult ReadFrom(Reader& r)
    requires(FieldDecoder<std::remove_reference_t<Ts>> && ...)
  {
    return readAll(r, std::index_sequence_for<Ts...>{});
  }

 private:
  template <class E>
  static bool writeOne(const E& e, Builder& w, IOResult& total) {
    IOResult res = e.WriteTo(w);
    total.n += res.n;
    if (res.ok()) return true;
    total.err = std::move(res.err);
    return false;
  }

  template <size_t... I>
  IOResult readAll(Reader& r, std::index_sequence<I...>) {
    IOResult total;
    (void)((readOne<I>(r, total)) && ...);
    return total;
  }

  template <size_t I>
  bool readOne(Reader& r, IOResult& total) {
    using E = std::tuple_element_t<I, std::tuple<Ts...>>;
    IOResult res = std::get<I>(Elems).ReadFrom(r);
    total.n += res.n;
    if (res.ok()) return true;
    total.err = detail::wrapTuple(I, ::net::packet::TypeName<E>(), std::move(res.err));
    return false;
  }
};

template <class... A>
Tuple(A&&...) -> Tuple<A...>;

namespace detail {

// Presence of an Opt: a truth value, a pointer to one (to any depth), or a
// callable taking nothing and returning one.
template <class H>
bool optHas(const H& h) {
  if constexpr (std::is_same_v<H, bool> || std::is_same_v<H, Boolean>) {
    return static_cast<bool>(h);
  } else if constexpr (std::is_pointer_v<H>) {
    if (h == nullptr) Panic("unsupported Has value");
    return optHas(*h);
  } else if constexpr (std::is_invocable_r_v<bool, const H&>) {
    return std::invoke(h);
  } else {
    static_assert(kAlwaysFalse<H>, "unsupported Has value");
    return false;
  }
}

}  // namespace detail

// Writes or reads Field only when Has says so; writes no byte of its own.
// Field is a field, or a callable taking nothing and returning one (called
// each time).
template <class H, class F>
struct Opt {
  H Has;
  F Field;

  Opt(H has, F field) : Has(std::forward<H>(has)), Field(std::forward<F>(field)) {}

  static std::string TypeName() { return "packet.Opt"; }

  IOResult WriteTo(Builder& w) const {
    if (!detail::optHas(Has)) return {};
    using FT = std::remove_cvref_t<F>;
    if constexpr (FieldEncoder<FT>) {
      return Field.WriteTo(w);
    } else if constexpr (std::is_invocable_v<const FT&>) {
      using R = std::remove_cvref_t<std::invoke_result_t<const FT&>>;
      static_assert(FieldEncoder<R>, "unsupported Field type");
      const auto& f = std::invoke(Field);
      return f.WriteTo(w);
    } else {
      static_assert(detail::kAlwaysFalse<FT>, "unsupported Field type");
      return {};
    }
  }

  IOResult ReadFrom(Reader& r) {
    if (!detail::optHas(Has)) return {};
    using FT = std::remove_reference_t<F>;
    if constexpr (FieldDecoder<FT>) {
      return Field.ReadFrom(r);
    } else if constexpr (std::is_invocable_v<FT&>) {
      using R = std::remove_reference_t<std::invoke_result_t<FT&>>;
      static_assert(FieldDecoder<R>, "unsupported Field type");
      auto&& f = std::invoke(Field);
      return f.ReadFrom(r);
    } else {
      static_assert(detail::kAlwaysFalse<FT>, "unsupported Field type");
      return {};
    }
  }
};

template <class H, class F>
Opt(H&&, F&&) -> Opt<H, F>;

// A list of fields with a length prefix of type Len (VarInt is the only one
// the protocol uses). L is the list: a std::vector of fields (or, for writing
// only, any sized range of encoders).
template <class L, class Len = VarInt>
struct Ary {
  L List;

  explicit Ary(L list) : List(std::forward<L>(list)) {}

  static std::string TypeName() { return "packet.Ary[" + ::net::packet::TypeName<Len>() + "]"; }
  static constexpr size_t kMinWireSize = MinWireSize<Len>();

  // The element count as Len, then each element; the first error is
  // returned unchanged.
  IOResult WriteTo(Builder& w) const {
    IOResult total = Len(static_cast<int32_t>(std::size(List))).WriteTo(w);
    if (!total.ok()) return total;
    for (const auto& e : List) {
      IOResult res = e.WriteTo(w);
      total.n += res.n;
      if (!res.ok()) {
        total.err = std::move(res.err);
        return total;
      }
    }
    return total;
  }

  // Reads the count, sizes the list to it (keeping its storage when the
  // capacity suffices) and reads each element in place; the first error is
  // returned unchanged.
  IOResult ReadFrom(Reader& r) {
    using Vec = std::remove_reference_t<L>;
    static_assert(std::is_lvalue_reference_v<L> && !std::is_const_v<Vec>,
                  "the contents of the Ary are not addressable");
    using E = typename Vec::value_type;
    static_assert(FieldDecoder<E>, "the elements of an Ary must be fields");
    Vec& list = List;

    Len count;
    IOResult total = count.ReadFrom(r);
    if (!total.ok()) return total;
    int64_t n = static_cast<int64_t>(count);
    if (n < 0) {
      total.err = detail::negativeLength("Ary", n);
      return total;
    }
    auto readAt = [&](size_t i) {
      IOResult res = list[i].ReadFrom(r);
      total.n += res.n;
      if (res.ok()) return true;
      total.err = std::move(res.err);
      return false;
    };
    // Elements of at least m bytes cannot number more than remaining/m; the
    // list is sized up front only when the count could fit, so a hostile
    // count never allocates more than the payload could fill.
    constexpr size_t m = MinWireSize<E>() > 0 ? MinWireSize<E>() : 1;
    if (static_cast<uint64_t>(n) <= r.Remaining() / m) {
      if (list.capacity() < static_cast<size_t>(n)) {
        list = Vec(static_cast<size_t>(n));
      } else {
        list.resize(static_cast<size_t>(n));
      }
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (!readAt(i)) return total;
      }
      return total;
    }
    // The count cannot fit: decode element by element until the data runs
    // out, growing the list as it goes.
    list.clear();
    for (int64_t i = 0; i < n; ++i) {
      size_t before = r.Remaining();
      list.emplace_back();
      if (!readAt(static_cast<size_t>(i))) return total;
      if (before == 0 && r.Remaining() == 0) {
        // Elements that take no byte could go on forever.
        total.err = detail::aryTooLong(n, 0);
        return total;
      }
    }
    return total;
  }
};

template <class L>
Ary(L&&) -> Ary<L>;

// A Boolean, then Val only when Has is true. Reading leaves Val as it was
// when Has is false.
template <class T>
struct Option {
  Boolean Has;
  T Val{};

  static std::string TypeName() { return "packet.Option[" + ::net::packet::TypeName<T>() + "]"; }
  static constexpr size_t kMinWireSize = 1;

  // The address of Val when Has is true, otherwise null.
  T* Pointer() { return Has ? &Val : nullptr; }
  const T* Pointer() const { return Has ? &Val : nullptr; }

  IOResult WriteTo(Builder& w) const
    requires FieldEncoder<T>
  {
    IOResult total = Has.WriteTo(w);
    if (!total.ok() || !Has) return total;
    IOResult res = Val.WriteTo(w);
    total.n += res.n;
    total.err = std::move(res.err);
    return total;
  }

  IOResult ReadFrom(Reader& r)
    requires FieldDecoder<T>
  {
    IOResult total = Has.ReadFrom(r);
    if (!total.ok() || !Has) return total;
    IOResult res = Val.ReadFrom(r);
    total.n += res.n;
    total.err = std::move(res.err);
    return total;
  }
};

}  // namespace net::packet
