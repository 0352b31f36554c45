// A logged-in client whose connection is one end of a socket pair; the test
// reads what the client sends from the other end, framed like on the wire.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <memory>

#include <gtest/gtest.h>

#include "bot/client.h"
#include "bot/conn.h"
#include "net/conn.h"
#include "net/packet/packet.h"

namespace testsupport {

struct ConnPair {
  std::shared_ptr<bot::Client> client = bot::NewClient();
  std::unique_ptr<net::Conn> server;

  ConnPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client->Conn = bot::warpConn(net::WrapConn(std::make_unique<net::SocketStream>(sv[0])));
    server = net::WrapConn(std::make_unique<net::SocketStream>(sv[1]));
    serverFd_ = sv[1];
  }
  ~ConnPair() {
    if (client->Conn) client->Conn->Close();
  }

  // The next packet the client sent.
  net::packet::Packet next() {
    net::packet::Packet p;
    base::Error err = server->ReadPacket(p);
    EXPECT_TRUE(err.ok()) << err.text();
    return p;
  }

  // True when nothing arrives within a short while.
  bool nothingSent(int ms = 100) {
    pollfd pfd{serverFd_, POLLIN, 0};
    return poll(&pfd, 1, ms) == 0;
  }

 private:
  int serverFd_ = -1;  // owned by server
};

}  // namespace testsupport
