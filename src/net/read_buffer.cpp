#include "net/read_buffer.h"

#include <cstring>
#include <thread>

namespace net {

ReadBuffer::ReadBuffer(packet::Source* in, Hooks hooks) : in_(in), hooks_(std::move(hooks)), buf_(kSize) {
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.pause) hooks_.pause = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

packet::IOResult ReadBuffer::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return {};
  if (r_ == w_) {
    // Large reads skip the buffer.
    if (dst.size() >= buf_.size()) {
      if (hooks_.beforeRead) hooks_.beforeRead();
      return in_->Read(dst);
    }
    if (base::Error e = fill(); !e.ok()) return {0, std::move(e)};
  }
  const size_t n = std::min(dst.size(), w_ - r_);
  std::memcpy(dst.data(), buf_.data() + r_, n);
  r_ += n;
  return {static_cast<int64_t>(n), {}};
}

base::Error ReadBuffer::ReadByte(uint8_t& b) {
  if (r_ == w_) {
    if (base::Error e = fill(); !e.ok()) return e;
  }
  b = buf_[r_++];
  return {};
}

base::Error ReadBuffer::fill() {
  r_ = w_ = 0;
  if (hooks_.beforeRead) hooks_.beforeRead();
  if (trickling_) hooks_.pause(kGather);
  const Clock::time_point start = hooks_.now();
  packet::IOResult res = in_->Read(buf_);
  trickling_ = res.n > 0 && static_cast<size_t>(res.n) < buf_.size() && hooks_.now() - start < kGather;
  if (!res.ok()) return std::move(res.err);
  // Nothing without an error breaks the source's promise; taking it as the
  // end keeps the buffer from handing out bytes it never filled.
  if (res.n <= 0) return base::eof();
  w_ = static_cast<size_t>(res.n);
  return {};
}

}  // namespace net
