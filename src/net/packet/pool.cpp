#include "net/packet/pool.h"

#include "net/packet/frame.h"

namespace net::packet {

namespace pool {
namespace {

// Each thread keeps its own few: a frame is built or read on one thread, and
// a connection's reader and writer each run on a thread of their own.
constexpr size_t kMaxIdleBuffers = 2;
constexpr size_t kMaxIdleStreams = 1;
// A buffer that grew past the largest frame (a huge packet we sent) is not
// kept.
constexpr size_t kMaxKeptCapacity = 4u << 20;

FreeList<std::vector<uint8_t>>& bufPool() {
  thread_local FreeList<std::vector<uint8_t>> p(kMaxIdleBuffers);
  return p;
}

template <class Z>
FreeList<Z>& zlibPool() {
  thread_local FreeList<Z> p(kMaxIdleStreams);
  return p;
}

}  // namespace

// The client's packets are small (chat, commands, acknowledgements): zlib's
// default memLevel 8 gives each stream a 64 KB hash head, which every reset
// clears, for matches these packets never use. memLevel 5 clears 8 KB and
// compresses them to the same bytes (larger inputs lose nothing measurable);
// the 32 KB window stays, so nothing the game's inflater expects changes.
constexpr int kDeflateMemLevel = 5;

Deflater::Deflater() {
  ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, kDeflateMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}
Deflater::~Deflater() {
  if (ok) deflateEnd(&z);
}
Inflater::Inflater() { ok = inflateInit(&z) == Z_OK; }
Inflater::~Inflater() {
  if (ok) inflateEnd(&z);
}

template <class Z>
Lease<Z>::Lease() : s_(zlibPool<Z>().Get()) {
  if (!s_) {
    s_ = std::make_unique<Z>();
    return;
  }
  int ret;
  if constexpr (std::is_same_v<Z, Deflater>) {
    ret = deflateReset(&s_->z);
  } else {
    ret = inflateReset(&s_->z);
  }
  if (ret != Z_OK) s_ = std::make_unique<Z>();
}

template <class Z>
Lease<Z>::~Lease() {
  if (s_ && s_->ok) {
    s_->z.next_in = nullptr;
    s_->z.next_out = nullptr;
    zlibPool<Z>().Put(std::move(s_));
  }
}

template class Lease<Deflater>;
template class Lease<Inflater>;

const char* zlibMessage(const z_stream& z, int ret) { return z.msg ? z.msg : zError(ret); }

}  // namespace pool

PooledBuffer::PooledBuffer() : buf_(pool::bufPool().Get()) {
  if (!buf_) buf_ = std::make_unique<std::vector<uint8_t>>();
}

PooledBuffer::~PooledBuffer() {
  if (buf_->capacity() <= pool::kMaxKeptCapacity) pool::bufPool().Put(std::move(buf_));
}

}  // namespace net::packet
