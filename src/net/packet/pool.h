// The pools behind framing, one set per thread (nothing is shared between
// threads): growable byte buffers (bufPool) and zlib streams (zlibPool). A
// pooled object is reset before use and goes back after use, also on every
// error path.
#pragma once

#include <memory>
#include <vector>

#include <zlib.h>

namespace net::packet::pool {

// A small free list of one thread; objects beyond its capacity are simply
// dropped, so idle memory stays bounded.
template <class T>
class FreeList {
 public:
  explicit FreeList(size_t capacity) : capacity_(capacity) {}
  std::unique_ptr<T> Get() {
    if (free_.empty()) return nullptr;
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void Put(std::unique_ptr<T> p) {
    if (free_.size() < capacity_) free_.push_back(std::move(p));
  }

 private:
  std::vector<std::unique_ptr<T>> free_;
  size_t capacity_;
};

// A zlib stream set up once and reset for every frame.
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater();
  ~Deflater();
};

struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater();
  ~Inflater();
};

// Lends a stream for one frame, reset, and takes it back on destruction.
template <class Z>
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Null when zlib could not set a stream up (out of memory).
  z_stream* get() { return s_ && s_->ok ? &s_->z : nullptr; }

 private:
  std::unique_ptr<Z> s_;
};

using DeflateLease = Lease<Deflater>;
using InflateLease = Lease<Inflater>;

// zlib's text for a failed call.
const char* zlibMessage(const z_stream& z, int ret);

}  // namespace net::packet::pool
