// The game connection: a socket, the byte streams frames are read from and
// written to, and the compression threshold. Login switches the threshold and
// the cipher once; after that one task reads and another writes at the same
// time without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/cfb8/cfb8.h"
#include "net/packet/frame.h"
#include "net/packet/packet.h"

namespace net {

// A byte stream that can be read, written and closed.
class Stream : public packet::Source, public packet::Sink {
 public:
  virtual base::Error Close() = 0;
  // From now on a read that waits longer than `limit` for a byte fails with
  // "timed out" (kTimedOut); zero: reads wait as long as it takes. Streams
  // that cannot time out refuse.
  virtual base::Error SetReadTimeout(std::chrono::nanoseconds limit) {
    (void)limit;
    return base::Error("this stream has no read time-out");
  }
};

// A read waited longer than the stream's read time-out.
inline constexpr base::Kind kTimedOut{"timed out"};

// A connected socket (TCP, or one end of a socket pair). Reads and writes
// may run on two tasks at once; Close from a third task wakes both. The
// descriptor is released by Close as soon as no read or write is running on
// it, otherwise by the last one to return.
class SocketStream final : public Stream {
 public:
  // Takes ownership of fd.
  explicit SocketStream(int fd);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  packet::IOResult Read(std::span<uint8_t> dst) override;
  packet::IOResult Write(std::span<const uint8_t> p) override;
  base::Error Close() override;
  base::Error SetReadTimeout(std::chrono::nanoseconds limit) override;

  // "127.0.0.1:5000->127.0.0.1:25565" for TCP, as used in error texts.
  const std::string& Label() const { return label_; }

 private:
  bool enter();
  void leave();
  void release();
  base::Error opError(const char* op, int err) const;

  std::atomic<int> fd_;
  std::atomic<int> users_{0};
  std::atomic<bool> closed_{false};
  std::string network_;
  std::string label_;
};

class Conn {
 public:
  explicit Conn(std::unique_ptr<Stream> socket);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // UnPack from Reader / Pack to Writer with the current threshold.
  base::Error ReadPacket(packet::Packet& p) { return p.UnPack(*Reader, threshold); }
  base::Error WritePacket(const packet::Packet& p) { return p.Pack(*Writer, threshold); }

  void SetThreshold(int t) { threshold = t; }
  int Threshold() const { return threshold; }
  // From now on Reader deciphers what it reads from Socket in place with
  // decoStream, and Writer enciphers a copy of each write with ecoStream.
  // Call between two frames.
  void SetCipher(cfb8::CFB8 ecoStream, cfb8::CFB8 decoStream);
  // Puts a read buffer in front of Reader. Until login success the reader
  // must not read ahead (the cipher switch would lose the bytes); from then
  // on nothing changes any more and buffered reading saves system calls
  // (read_buffer.h). `beforeRead` is called before each read from the
  // socket, when everything read so far has been taken; may be empty.
  void BufferReads(std::function<void()> beforeRead = {});

  packet::IOResult Read(std::span<uint8_t> dst) { return Reader->Read(dst); }
  packet::IOResult Write(std::span<const uint8_t> p) { return Writer->Write(p); }
  base::Error Close() { return Socket->Close(); }

  std::unique_ptr<Stream> Socket;
  packet::Source* Reader;
  packet::Sink* Writer;

 private:
  int threshold = -1;
  // The layers over Socket, once switched on.
  std::unique_ptr<packet::Source> decipher_;
  std::unique_ptr<packet::Source> buffer_;
  std::unique_ptr<packet::Sink> encipher_;
};

// A Conn over the socket with no cipher and compression off.
std::unique_ptr<Conn> WrapConn(std::unique_ptr<Stream> socket);

}  // namespace net
