// The server list ping as a client sees it: the input is everything the
// server sends, byte for byte, on a socket pair; and the same bytes as the
// JSON text of a status response. Whatever the bytes, the ping ends with a
// status or a "bot/status: " error.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "bot/status.h"
#include "net/conn.h"

namespace {

struct PairDialer : net::MCDialer {
  mutable std::unique_ptr<net::Conn> conn;
  base::Result<std::unique_ptr<net::Conn>> DialMCContext(const net::Context&, std::string_view) const override {
    return std::move(conn);
  }
};

void check(const base::Result<bot::ServerStatus>& st) {
  if (st) {
    if (st->Sample.size() > bot::kMaxSample) std::abort();
    (void)st->Description.ClearString();
  } else if (st.error().text().rfind("bot/status: ", 0) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(bot::DecodeStatus(std::string_view(reinterpret_cast<const char*>(data), size)));

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread server([fd = sv[1], data, size] {
    for (size_t off = 0; off < size;) {
      ssize_t w = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  });
  PairDialer dialer;
  dialer.conn = net::WrapConn(std::make_unique<net::SocketStream>(sv[0]));
  bot::PingOptions opts;
  opts.Dialer = &dialer;
  check(bot::Ping("fuzz.invalid:25565", opts));
  server.join();
  return 0;
}
