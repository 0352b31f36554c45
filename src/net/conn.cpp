#include "net/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "net/read_buffer.h"

namespace net {

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "";
}

// The errno text with a lower-case first letter, so that it reads as the
// tail of our own error texts ("read: connection reset by peer").
std::string errnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error errClosed() {
  static const base::Error e("use of closed network connection");
  return e;
}

// Reads from the socket and deciphers in place.
class DecipherReader final : public packet::Source {
 public:
  DecipherReader(packet::Source* in, cfb8::CFB8 s) : in_(in), s_(std::move(s)) {}
  packet::IOResult Read(std::span<uint8_t> dst) override {
    packet::IOResult res = in_->Read(dst);
    if (res.n > 0) s_.XORKeyStream(dst.data(), dst.data(), static_cast<size_t>(res.n));
    return res;
  }

 private:
  packet::Source* in_;
  cfb8::CFB8 s_;
};

// Enciphers a copy of each write request and hands it on; the caller's bytes
// stay as they were.
class EncipherWriter final : public packet::Sink {
 public:
  EncipherWriter(packet::Sink* out, cfb8::CFB8 s) : out_(out), s_(std::move(s)) {}
  packet::IOResult Write(std::span<const uint8_t> p) override {
    constexpr size_t kChunk = 64 * 1024;
    if (scratch_.size() < std::min(p.size(), kChunk)) scratch_.resize(std::min(p.size(), kChunk));
    size_t done = 0;
    while (done < p.size()) {
      const size_t n = std::min(p.size() - done, kChunk);
      s_.XORKeyStream(scratch_.data(), p.data() + done, n);
      packet::IOResult res = out_->Write(std::span<const uint8_t>(scratch_.data(), n));
      if (!res.ok()) return {static_cast<int64_t>(done) + res.n, std::move(res.err)};
      done += n;
    }
    return {static_cast<int64_t>(done), {}};
  }

 private:
  packet::Sink* out_;
  cfb8::CFB8 s_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

SocketStream::SocketStream(int fd) : fd_(fd) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  if (local.ss_family == AF_INET || local.ss_family == AF_INET6) {
    network_ = "tcp";
    label_ = sockaddrText(local) + "->" + sockaddrText(peer);
  } else {
    network_ = "unix";
  }
}

SocketStream::~SocketStream() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool SocketStream::enter() {
  users_.fetch_add(1);
  if (closed_.load()) {
    leave();
    return false;
  }
  return true;
}

void SocketStream::leave() {
  if (users_.fetch_sub(1) == 1 && closed_.load()) release();
}

void SocketStream::release() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

base::Error SocketStream::opError(const char* op, int err) const {
  std::string text = std::string(op) + " " + network_;
  if (!label_.empty()) text += " " + label_;
  return base::Error(text + ": " + errnoText(err));
}

packet::IOResult SocketStream::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return {};
  if (!enter()) return {0, base::Error::wrap("read " + network_ + ": ", errClosed())};
  ssize_t n;
  do {
    n = ::read(fd_.load(), dst.data(), dst.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  leave();
  if (n > 0) return {n, {}};
  if (n == 0) return {0, base::eof()};
  // With SO_RCVTIMEO set, a blocking read that waited out the limit.
  if (err == EAGAIN || err == EWOULDBLOCK) return {0, base::Error("timed out", &kTimedOut)};
  return {0, opError("read", err)};
}

base::Error SocketStream::SetReadTimeout(std::chrono::nanoseconds limit) {
  if (limit.count() < 0) limit = std::chrono::nanoseconds::zero();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (limit.count() > 0 && us == 0) tv.tv_usec = 1;  // below a microsecond is not "no limit"
  if (!enter()) return base::Error::wrap("set read time-out " + network_ + ": ", errClosed());
  const int rc = ::setsockopt(fd_.load(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int err = errno;
  leave();
  if (rc != 0) return opError("set read time-out", err);
  return {};
}

packet::IOResult SocketStream::Write(std::span<const uint8_t> p) {
  if (!enter()) return {0, base::Error::wrap("write " + network_ + ": ", errClosed())};
  size_t done = 0;
  base::Error err;
  while (done < p.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error, not SIGPIPE.
    const ssize_t n = ::send(fd_.load(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = opError("write", errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  leave();
  return {static_cast<int64_t>(done), std::move(err)};
}

base::Error SocketStream::Close() {
  if (closed_.exchange(true)) return base::Error::wrap("close " + network_ + ": ", errClosed());
  // Wakes a read or write blocked in another task; the descriptor itself is
  // released once no such call is using it, so its number cannot be reused
  // under a running call.
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  users_.fetch_add(1);
  leave();
  return {};
}

Conn::Conn(std::unique_ptr<Stream> socket) : Socket(std::move(socket)), Reader(Socket.get()), Writer(Socket.get()) {}

void Conn::SetCipher(cfb8::CFB8 ecoStream, cfb8::CFB8 decoStream) {
  if (buffer_) packet::Panic("net: SetCipher after BufferReads would decipher read-ahead bytes wrongly");
  decipher_ = std::make_unique<DecipherReader>(Socket.get(), std::move(decoStream));
  encipher_ = std::make_unique<EncipherWriter>(Socket.get(), std::move(ecoStream));
  Reader = decipher_.get();
  Writer = encipher_.get();
}

void Conn::BufferReads(std::function<void()> beforeRead) {
  if (buffer_) return;
  ReadBuffer::Hooks hooks;
  hooks.beforeRead = std::move(beforeRead);
  buffer_ = std::make_unique<ReadBuffer>(Reader, std::move(hooks));
  Reader = buffer_.get();
}

std::unique_ptr<Conn> WrapConn(std::unique_ptr<Stream> socket) { return std::make_unique<Conn>(std::move(socket)); }

}  // namespace net
