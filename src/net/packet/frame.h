// Framing: a packet on a byte stream, in the plain format or the compressed
// one (threshold >= 0), with the pooled buffers and zlib streams behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/packet/io.h"
#include "net/packet/packet.h"

namespace net::packet {

// The largest uncompressed size of a frame body (identifier and payload).
inline constexpr int32_t kMaxPacketSize = 2097152;

// A byte stream that frames are read from: a socket, a deciphering stream, a
// buffered reader.
class Source {
 public:
  virtual ~Source() = default;
  // Reads at least one and at most dst.size() bytes (dst not empty). At the
  // end of the stream returns 0 and base::eof(); on failure 0 and the error.
  virtual IOResult Read(std::span<uint8_t> dst) = 0;
  // One byte; the default reads through Read.
  virtual base::Error ReadByte(uint8_t& b);
};

// A byte stream that frames are written to.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of p, or fails.
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// Reads exactly dst.size() bytes: base::eof() when the stream ends before the
// first byte, base::unexpectedEOF() when it ends later.
IOResult ReadFull(Source& r, std::span<uint8_t> dst);

// Writes one frame in one write request; threshold < 0 selects the format
// without compression. Returns the sink's error, or the compressor's.
base::Error Pack(const Packet& p, Sink& w, int threshold);

// Reads one frame into p, reusing the storage of p.Data.
base::Error UnPack(Packet& p, Source& r, int threshold);

// A growable byte buffer lent by bufPool; returned when it goes out of scope.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::vector<uint8_t>& operator*() { return *buf_; }
  std::vector<uint8_t>* operator->() { return buf_.get(); }

 private:
  std::unique_ptr<std::vector<uint8_t>> buf_;
};

}  // namespace net::packet
