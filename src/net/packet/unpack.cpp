#include <algorithm>

#include "net/packet/frame.h"
#include "net/packet/pool.h"

namespace net::packet {

namespace {

// The longest frame accepted with compression on: a body of the largest size
// stored uncompressed, its DataLength and zlib's worst-case overhead. Refused
// before anything is allocated for it.
constexpr int32_t kMaxCompressedFrame = kMaxPacketSize + kMaxPacketSize / 1024 + 64;

// The inflated content of a zlib stream in memory, as a byte stream.
class InflateSource final : public Source {
 public:
  InflateSource(z_stream* z, const uint8_t* p, size_t n) : z_(z) {
    z_->next_in = const_cast<Bytef*>(p);
    z_->avail_in = static_cast<uInt>(n);
  }

  IOResult Read(std::span<uint8_t> dst) override {
    if (!pending_.ok()) return {0, pending_};
    z_->next_out = dst.data();
    z_->avail_out = static_cast<uInt>(dst.size());
    for (;;) {
      const int ret = inflate(z_, Z_NO_FLUSH);
      const size_t got = dst.size() - z_->avail_out;
      switch (ret) {
        case Z_OK:
          if (got > 0) return {static_cast<int64_t>(got), {}};
          continue;
        case Z_STREAM_END:
          pending_ = base::eof();
          break;
        case Z_BUF_ERROR:
          // No progress possible: the input ended inside the stream.
          pending_ = base::unexpectedEOF();
          break;
        default:
          pending_ = base::Error(pool::zlibMessage(*z_, ret));
          break;
      }
      if (got > 0) return {static_cast<int64_t>(got), {}};
      return {0, pending_};
    }
  }

  // After the declared bytes the stream must end there, with a good
  // checksum: a frame carries one whole zlib stream.
  base::Error CheckEnd(int32_t dataLength) {
    if (pending_.is(base::kEOF)) return {};
    if (!pending_.ok()) return pending_;
    uint8_t scratch;
    z_->next_out = &scratch;
    z_->avail_out = 1;
    for (;;) {
      const int ret = inflate(z_, Z_NO_FLUSH);
      if (z_->avail_out == 0) {
        return base::errorf("compressed packet error: stream holds more than the size of {}", dataLength);
      }
      if (ret == Z_STREAM_END) return {};
      if (ret == Z_BUF_ERROR) return base::unexpectedEOF();
      if (ret != Z_OK) return base::Error(pool::zlibMessage(*z_, ret));
    }
  }

 private:
  z_stream* z_;
  base::Error pending_;
};

base::Error unpackPlain(Packet& p, Source& r, int32_t length) {
  int32_t id = 0;
  IOResult res = ReadVarInt(r, id);
  if (!res.ok()) return res.err;
  p.ID = id;
  const int64_t n = static_cast<int64_t>(length) - res.n;
  if (n < 0 || n > kMaxPacketSize) return base::errorf("uncompressed packet error: length is {}", n);
  p.Data.resize(static_cast<size_t>(n));
  return ReadFull(r, p.Data).err;
}

base::Error unpackCompressed(Packet& p, Source& r, int32_t length, int threshold) {
  if (length < 0 || length > kMaxCompressedFrame) {
    return base::errorf("compressed packet error: frame length of {} is out of range", length);
  }
  PooledBuffer buf;
  std::vector<uint8_t>& b = *buf;
  b.resize(static_cast<size_t>(length));
  if (length > 0) {
    IOResult res = ReadFull(r, b);
    // The whole frame is read first; any short read is the end of the data.
    if (res.err.is(base::kUnexpectedEOF)) return base::eof();
    if (!res.ok()) return res.err;
  }
  Reader br(b);
  int32_t dataLength;
  IOResult res = DecodeVarInt(br.Current(), br.Current() + br.Remaining(), dataLength);
  if (!res.ok()) return res.err;
  br.Skip(static_cast<size_t>(res.n));

  if (dataLength == 0) {
    int32_t id = 0;
    res = DecodeVarInt(br.Current(), br.Current() + br.Remaining(), id);
    if (!res.ok()) return res.err;
    br.Skip(static_cast<size_t>(res.n));
    p.ID = id;
    p.Data.assign(br.Current(), br.Current() + br.Remaining());
    return {};
  }
  if (dataLength < threshold) {
    return base::errorf("compressed packet error: size of {} is below threshold of {}", dataLength, threshold);
  }
  if (dataLength > kMaxPacketSize) {
    return base::errorf("compressed packet error: size of {} is larger than protocol maximum of {}", dataLength,
                        kMaxPacketSize);
  }
  pool::InflateLease lease;
  z_stream* z = lease.get();
  if (!z) return base::Error("zlib: cannot set up a decompressor");
  InflateSource in(z, br.Current(), br.Remaining());
  int32_t id = 0;
  res = ReadVarInt(in, id);
  if (!res.ok()) return res.err;
  const int64_t n = static_cast<int64_t>(dataLength) - res.n;
  if (n < 0) {
    return base::errorf("compressed packet error: size of {} is shorter than the packet identifier", dataLength);
  }
  p.Data.resize(static_cast<size_t>(n));
  p.ID = id;
  if (n > 0) {
    if (IOResult full = ReadFull(in, p.Data); !full.ok()) return full.err;
  }
  return in.CheckEnd(dataLength);
}

}  // namespace

base::Error Source::ReadByte(uint8_t& b) {
  b = 0;
  IOResult res = Read(std::span<uint8_t>(&b, 1));
  // A source that hands out nothing without saying why has ended.
  if (res.ok() && res.n == 0) return base::eof();
  return std::move(res.err);
}

IOResult ReadFull(Source& r, std::span<uint8_t> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    IOResult res = r.Read(dst.subspan(got));
    if (!res.ok()) {
      if (res.err.is(base::kEOF) && got > 0) return {static_cast<int64_t>(got), base::unexpectedEOF()};
      return {static_cast<int64_t>(got), std::move(res.err)};
    }
    got += static_cast<size_t>(res.n);
  }
  return {static_cast<int64_t>(got), {}};
}

base::Error UnPack(Packet& p, Source& r, int threshold) {
  int32_t length = 0;
  IOResult res = ReadVarInt(r, length);
  if (!res.ok()) return res.err;
  if (threshold < 0) return unpackPlain(p, r, length);
  return unpackCompressed(p, r, length, threshold);
}

base::Error Packet::UnPack(Source& r, int threshold) { return net::packet::UnPack(*this, r, threshold); }

}  // namespace net::packet
