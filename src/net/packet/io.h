// Byte sources and sinks for packet fields, the field concepts and the
// type-name trait used in error texts.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net::packet {

struct Packet;

// What a field read or write returns: the bytes consumed or produced and an
// error (empty on success).
struct IOResult {
  int64_t n = 0;
  base::Error err;

  bool ok() const { return err.ok(); }
};

// Ends the program with msg on stderr: misuse that no received byte can cause.
[[noreturn]] void Panic(std::string_view msg);

// A source that offers a one-byte read: the only thing the VarInt decoder
// needs, so that the framing code can decode straight from a socket.
// ReadByte returns base::eof() (or the source's own error) when no byte comes.
template <class S>
concept ByteReader = requires(S& s, uint8_t& b) {
  { s.ReadByte(b) } -> std::convertible_to<base::Error>;
};

// An in-memory byte source over a span; never reads past its end.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data)
      : p_(data.data()), end_(data.data() + data.size()) {}
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  // One byte, or base::eof() when none is left.
  base::Error ReadByte(uint8_t& b) {
    if (p_ == end_) {
      b = 0;
      return base::eof();
    }
    b = *p_++;
    return {};
  }

  // Up to dst.size() bytes; base::eof() when none is left and some were asked.
  IOResult Read(std::span<uint8_t> dst) {
    if (dst.empty()) return {};
    if (p_ == end_) return {0, base::eof()};
    size_t n = std::min(dst.size(), Remaining());
    std::memcpy(dst.data(), p_, n);
    p_ += n;
    return {static_cast<int64_t>(n), {}};
  }

  // Exactly dst.size() bytes: base::eof() when none is left, and
  // base::unexpectedEOF() when cut short (the bytes that were there are
  // consumed and copied).
  IOResult ReadFull(std::span<uint8_t> dst) {
    if (dst.empty()) return {};
    size_t n = std::min(dst.size(), Remaining());
    if (n == 0) return {0, base::eof()};
    std::memcpy(dst.data(), p_, n);
    p_ += n;
    if (n < dst.size()) return {static_cast<int64_t>(n), base::unexpectedEOF()};
    return {static_cast<int64_t>(n), {}};
  }

  // The error an exact-length read of n bytes would give now, without
  // reading: empty when n bytes are there.
  base::Error ShortReadError(size_t n) const {
    if (n <= Remaining()) return {};
    return Remaining() == 0 ? base::eof() : base::unexpectedEOF();
  }

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* Current() const { return p_; }
  // Skips n bytes (at most the remaining ones); returns how many were skipped.
  size_t Skip(size_t n) {
    n = std::min(n, Remaining());
    p_ += n;
    return n;
  }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

class Builder;

template <class T>
concept FieldEncoder = requires(const T& t, Builder& w) {
  { t.WriteTo(w) } -> std::same_as<IOResult>;
};

template <class T>
concept FieldDecoder = requires(T& t, Reader& r) {
  { t.ReadFrom(r) } -> std::same_as<IOResult>;
};

template <class T>
concept Field = FieldEncoder<T> && FieldDecoder<T>;

// A growable byte buffer: the sink every field writes to.
class Builder {
 public:
  Builder() = default;
  // Reuses the storage of buf (its contents are dropped).
  explicit Builder(std::vector<uint8_t> buf) : buf_(std::move(buf)) { buf_.clear(); }

  void WriteByte(uint8_t b) { buf_.push_back(b); }
  void Write(std::span<const uint8_t> p) { buf_.insert(buf_.end(), p.begin(), p.end()); }
  void Write(std::string_view s) {
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    buf_.insert(buf_.end(), p, p + s.size());
  }
  // Appends n bytes and returns where they start, for the caller to fill.
  uint8_t* Extend(size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }

  // Appends each field in turn; a field that fails to encode is a
  // programming error.
  template <FieldEncoder... F>
  void WriteField(const F&... fields) {
    (writeOne(fields), ...);
  }

  // The packet with the bytes accumulated so far (copied; the rvalue form
  // moves them).
  ::net::packet::Packet Packet(int32_t id) const&;
  ::net::packet::Packet Packet(int32_t id) &&;

  size_t Len() const { return buf_.size(); }
  std::span<const uint8_t> Bytes() const { return buf_; }
  std::vector<uint8_t>& Buffer() { return buf_; }
  void Reset() { buf_.clear(); }

 private:
  template <class F>
  void writeOne(const F& f) {
    IOResult r = f.WriteTo(*this);
    if (!r.ok()) Panic(r.err.text());
  }

  std::vector<uint8_t> buf_;
};

// Type names in error texts ("decode tuple[%d] %T error: %w") follow one
// scheme: "<package>.<Type>" for a value, e.g. "packet.VarInt",
// "user.Property", "chat.Message"; "*" in front for a field decoded through a
// reference (as a decoder always is inside a Tuple); template arguments in
// brackets, e.g. "packet.Option[packet.String]". A type declares its name with
// `static constexpr std::string_view kTypeName`, or with
// `static std::string TypeName()` when the name is built from its arguments;
// any other type gets its demangled C++ name.
std::string DemangledName(const char* mangled);

template <class T>
std::string TypeName() {
  if constexpr (std::is_reference_v<T> || std::is_pointer_v<T>) {
    std::string name(1, '*');
    return name += TypeName<std::remove_pointer_t<std::remove_reference_t<T>>>();
  } else if constexpr (!std::is_same_v<T, std::remove_cv_t<T>>) {
    return TypeName<std::remove_cv_t<T>>();
  } else if constexpr (requires { T::TypeName(); }) {
    return T::TypeName();
  } else if constexpr (requires { std::string_view(T::kTypeName); }) {
    return std::string(T::kTypeName);
  } else {
    return DemangledName(typeid(T).name());
  }
}

// The fewest bytes a value of T takes on the wire, as T declares it with
// `static constexpr size_t kMinWireSize`; 0 when T does not say. Lists use it
// to refuse counts that cannot fit in what is left of a payload before they
// allocate.
template <class T>
constexpr size_t MinWireSize() {
  if constexpr (requires { T::kMinWireSize; }) {
    return T::kMinWireSize;
  } else {
    return 0;
  }
}

}  // namespace net::packet
