// The login as a client sees it: the input is everything the server sends,
// byte for byte, on a socket pair. Whatever the bytes, the login ends with a
// stage-named error or logs in; a logged-in client then runs the game loop
// over the rest of the bytes and closes cleanly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bot/client.h"
#include "net/conn.h"

namespace {

struct PairDialer : net::MCDialer {
  mutable std::unique_ptr<net::Conn> conn;
  base::Result<std::unique_ptr<net::Conn>> DialMCContext(const net::Context&, std::string_view) const override {
    return std::move(conn);
  }
};

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  // The server side: send the input, then end the stream; swallow whatever
  // the client writes so that it never blocks.
  std::thread server([fd = sv[1], data, size] {
    writeAll(fd, data, size);
    shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  });

  auto client = bot::NewClient();
  client->LoginPlugin["cg:echo"] = [](std::span<const uint8_t> d) -> base::Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  client->Events.generic.push_back({data::packetid::BundleDelimiter, 0, [](const net::packet::Packet& p) {
                                      (void)p.Data.size();
                                      return base::Error();
                                    }});
  PairDialer dialer;
  dialer.conn = net::WrapConn(std::make_unique<net::SocketStream>(sv[0]));
  bot::JoinOptions opts;
  opts.MCDialer = &dialer;
  opts.SessionServer = "http://127.0.0.1:9";  // refused at once: nothing leaves the machine
  base::Error err = client->join("fuzz.invalid:25565", opts);
  if (err.ok()) {
    base::Error end = client->HandleGame();
    if (end.ok()) std::abort();  // the loop returns only with an error
    client->Conn->Close();
  } else {
    const bot::LoginErr* le = err.as<bot::LoginErr>();
    if (le == nullptr || le->Stage.empty() || client->Conn) {
      std::fprintf(stderr, "login failure without a stage: %s\n", err.text().c_str());
      std::abort();
    }
  }
  server.join();
  return 0;
}
