// Frames from untrusted bytes: read frame after frame until the first error,
// once with compression off and once with threshold 256.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/packet/frame.h"

namespace {

class MemSource final : public net::packet::Source {
 public:
  MemSource(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  net::packet::IOResult Read(std::span<uint8_t> dst) override {
    if (p_ == end_) return {0, base::eof()};
    size_t n = std::min(dst.size(), static_cast<size_t>(end_ - p_));
    std::memcpy(dst.data(), p_, n);
    p_ += n;
    return {static_cast<int64_t>(n), {}};
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int threshold : {-1, 256}) {
    MemSource src(data, size);
    net::packet::Packet p;
    for (int i = 0; i < 64; i++) {
      if (!p.UnPack(src, threshold).ok()) break;
      if (p.Data.size() > static_cast<size_t>(net::packet::kMaxPacketSize)) __builtin_trap();
    }
  }
  return 0;
}
