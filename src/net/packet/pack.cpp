#include <cstring>

#include "net/packet/frame.h"
#include "net/packet/pool.h"

namespace net::packet {

namespace {

// Grows the buffer to at least n bytes. Bytes already there are not cleared:
// the caller overwrites what it uses.
uint8_t* room(std::vector<uint8_t>& b, size_t n) {
  if (b.size() < n) b.resize(n);
  return b.data();
}

size_t putVarInt(uint8_t* p, int32_t v) { return VarInt(v).WriteToBytes(std::span<uint8_t>(p, kMaxVarIntLen)); }

base::Error zlibError(const z_stream& z, int ret) { return base::Error(pool::zlibMessage(z, ret)); }

// Appends one zlib stream of id and data at used; returns the new used size.
base::Result<size_t> deflateInto(std::vector<uint8_t>& b, size_t used, std::span<const uint8_t> id,
                                 std::span<const uint8_t> data) {
  pool::DeflateLease lease;
  z_stream* z = lease.get();
  if (!z) return base::Error("zlib: cannot set up a compressor");
  size_t cap = used + deflateBound(z, id.size() + data.size());
  uint8_t* out = room(b, cap);
  z->next_out = out + used;
  z->avail_out = static_cast<uInt>(cap - used);
  z->next_in = const_cast<Bytef*>(id.data());
  z->avail_in = static_cast<uInt>(id.size());
  int ret = deflate(z, Z_NO_FLUSH);
  if (ret != Z_OK) return zlibError(*z, ret);
  z->next_in = const_cast<Bytef*>(data.data());
  z->avail_in = static_cast<uInt>(data.size());
  for (;;) {
    ret = deflate(z, Z_FINISH);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return zlibError(*z, ret);
    // The bound was not enough: grow and go on.
    size_t at = static_cast<size_t>(z->next_out - b.data());
    cap += 64 + cap / 4;
    out = room(b, cap);
    z->next_out = out + at;
    z->avail_out = static_cast<uInt>(cap - at);
  }
  return static_cast<size_t>(z->next_out - b.data());
}

}  // namespace

base::Error Pack(const Packet& p, Sink& w, int threshold) {
  PooledBuffer buf;
  std::vector<uint8_t>& b = *buf;
  const size_t dataLen = p.Data.size();
  const int idLen = VarInt::Len(p.ID);
  size_t start = 0, used = 0;

  if (threshold < 0) {
    uint8_t* o = room(b, 2 * kMaxVarIntLen + dataLen);
    used = putVarInt(o, static_cast<int32_t>(idLen + dataLen));
    used += putVarInt(o + used, p.ID);
  } else if (dataLen < static_cast<size_t>(threshold)) {
    uint8_t* o = room(b, 2 * kMaxVarIntLen + 1 + dataLen);
    used = putVarInt(o, static_cast<int32_t>(dataLen + idLen + 1));
    o[used++] = 0;
    used += putVarInt(o + used, p.ID);
  } else {
    // Five bytes of room for the frame length, back-filled once the
    // compressed size is known, so that the frame is built in one buffer.
    uint8_t* o = room(b, 2 * kMaxVarIntLen);
    used = 5 + putVarInt(o + 5, static_cast<int32_t>(idLen + dataLen));
    uint8_t id[kMaxVarIntLen];
    size_t n = putVarInt(id, p.ID);
    auto end = deflateInto(b, used, std::span<const uint8_t>(id, n), p.Data);
    if (!end) return end.error();
    used = *end;
    const int32_t l = static_cast<int32_t>(used - 5);
    start = 5 - static_cast<size_t>(VarInt::Len(l));
    putVarInt(b.data() + start, l);
    return w.Write(std::span<const uint8_t>(b.data() + start, used - start)).err;
  }
  if (dataLen > 0) std::memcpy(b.data() + used, p.Data.data(), dataLen);
  used += dataLen;
  return w.Write(std::span<const uint8_t>(b.data(), used)).err;
}

base::Error Packet::Pack(Sink& w, int threshold) const { return net::packet::Pack(*this, w, threshold); }

}  // namespace net::packet
