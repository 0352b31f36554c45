// The game connection and the game loop over a socket pair.
#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bot/client.h"
#include "bot/conn.h"
#include "data/packetid/packetid.h"
#include "net/conn.h"

namespace bot {
namespace {

namespace pk = net::packet;
using namespace data::packetid;

struct Pair {
  std::unique_ptr<net::Conn> ours, peer;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = net::WrapConn(std::make_unique<net::SocketStream>(sv[0]));
    peer = net::WrapConn(std::make_unique<net::SocketStream>(sv[1]));
  }
};

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(QueuedConn, FullSendQueueFailsAtOnceAndCloseStillReturns) {
  Pair p;
  auto conn = warpConn(std::move(p.ours));
  // The peer reads nothing: the writer blocks once the socket buffer is full,
  // then 256 packets wait in the queue and the next push is refused.
  std::vector<uint8_t> payload(64 * 1024, 1);
  int accepted = 0;
  base::Error err;
  for (int i = 0; i < 10000 && err.ok(); ++i) {
    err = conn->WritePacket(pk::Packet{ServerboundChat, payload});
    if (err.ok()) ++accepted;
  }
  EXPECT_EQ(err.text(), "queue is full");
  EXPECT_TRUE(err.is(kQueueFull));
  EXPECT_GE(accepted, 256);
  // A keep-alive answer still finds room behind the full queue, up to the
  // reserve.
  for (size_t i = 0; i < kQueueReserve; ++i) {
    ASSERT_TRUE(conn->WriteUrgent(pk::Packet{ServerboundKeepAlive, {1}}).ok()) << i;
  }
  EXPECT_TRUE(conn->WriteUrgent(pk::Packet{ServerboundKeepAlive, {1}}).is(kQueueFull));
  EXPECT_TRUE(conn->WritePacket(pk::Packet{ServerboundChat, {1}}).is(kQueueFull));
  // Close must wake the writer blocked in its write.
  conn->Close();
  conn->Close();  // twice is harmless
  // Closed is not full: nothing will ever be sent.
  for (bool urgent : {false, true}) {
    base::Error closed = urgent ? conn->WriteUrgent(pk::Packet{ServerboundKeepAlive, {1}})
                                : conn->WritePacket(pk::Packet{ServerboundChat, {1}});
    EXPECT_TRUE(closed.is(kConnClosed)) << closed.text();
  }
}

TEST(QueuedConn, PacketsArriveInOrderAndHandlersMaySend) {
  Pair p;
  auto client = NewClient();
  client->Conn = warpConn(std::move(p.ours));
  std::vector<int> order;
  client->Events.AddListener(PacketHandler{ClientboundKeepAlive, 0, [&](const pk::Packet& pkt) {
                                             order.push_back(pkt.Data[0]);
                                             // Handlers may send from inside the loop.
                                             return client->Conn->WritePacket(
                                                 pk::Packet{ServerboundKeepAlive, pkt.Data});
                                           }});
  std::thread peer([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.peer->WritePacket({ClientboundKeepAlive, {uint8_t(i), 0, 0}}).ok());
    for (int i = 0; i < 50; ++i) {
      pk::Packet echo;
      ASSERT_TRUE(p.peer->ReadPacket(echo).ok());
      EXPECT_EQ(echo.ID, ServerboundKeepAlive);
      EXPECT_EQ(echo.Data[0], i);
    }
    p.peer->Close();
  });
  EXPECT_EQ(client->HandleGame().text(), "EOF");
  peer.join();
  client->Conn->Close();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(QueuedConn, HandlerErrorEndsTheLoopBeforeLaterPackets) {
  Pair p;
  auto client = NewClient();
  std::vector<uint8_t> handled;
  client->Events.AddListener(PacketHandler{ClientboundSystemChat, 0, [&](const pk::Packet& pkt) {
    handled.push_back(pkt.Data[0]);
    return pkt.Data[0] == 1 ? base::Error("bad chat") : base::Error();
  }});
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(p.peer->WritePacket({ClientboundSystemChat, {i}}).ok());
  client->Conn = warpConn(std::move(p.ours));
  base::Error err = client->HandleGame();
  EXPECT_EQ(err.text(), "handle packet ClientboundSystemChat error: bad chat");
  EXPECT_EQ(err.as<PacketHandlerError>()->ID, ClientboundSystemChat);
  EXPECT_EQ(handled, (std::vector<uint8_t>{0, 1}));
  client->Conn->Close();  // the writer is still waiting for packets to send
}

TEST(QueuedConn, ReadErrorComesAfterEveryPacketBeforeIt) {
  Pair p;
  auto client = NewClient();
  int handled = 0;
  client->Events.AddListener(PacketHandler{ClientboundSetTime, 0, [&](const pk::Packet&) {
    ++handled;
    return base::Error();
  }});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.peer->WritePacket({ClientboundSetTime, {1, 2}}).ok());
  uint8_t tooBig[] = {0x80, 0x80, 0x80, 0x08, 0x00};  // Length 2^24 with compression off
  ASSERT_TRUE(p.peer->Write(tooBig).ok());
  client->Conn = warpConn(std::move(p.ours));
  EXPECT_EQ(client->HandleGame().text(), "uncompressed packet error: length is 16777215");
  EXPECT_EQ(handled, 10);
  client->Conn->Close();
}

// A burst far larger than the socket buffers while the game loop is held up:
// the server's writes wait, and every packet is handled, in order.
TEST(QueuedConn, BurstBeyondTheSocketBuffersLosesNothing) {
  constexpr int kBurst = 5000;
  Pair p;
  auto client = NewClient();
  client->Conn = warpConn(std::move(p.ours));
  std::thread server([&] {
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(p.peer->WritePacket({ClientboundSetTime, {uint8_t(i >> 8), uint8_t(i)}}).ok()) << i;
    }
    p.peer->Close();
  });
  int handled = 0;
  client->Events.AddListener(PacketHandler{ClientboundSetTime, 0, [&](const pk::Packet& pkt) {
    // The first packet holds the loop long enough for the socket buffers to
    // fill.
    if (handled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ((pkt.Data[0] << 8) | pkt.Data[1], handled);
    ++handled;
    return base::Error();
  }});
  EXPECT_EQ(client->HandleGame().text(), "EOF");
  EXPECT_EQ(handled, kBurst);
  server.join();
  client->Conn->Close();
}

// The session is ended from outside (the service stops) while the game loop
// waits for the server: the loop returns, and the writer is gone.
TEST(QueuedConn, CloseEndsAGameLoopWaitingForTheServer) {
  Pair p;
  auto client = NewClient();
  size_t before = threadCount();
  client->Conn = warpConn(std::move(p.ours));
  std::atomic<bool> handled{false};
  client->Events.AddListener(PacketHandler{ClientboundSetTime, 0, [&](const pk::Packet&) {
    handled = true;
    return base::Error();
  }});
  base::Error end;
  std::thread loop([&] { end = client->HandleGame(); });
  // Once a packet was handled the loop is back at its read, or on its way.
  EXPECT_TRUE(p.peer->WritePacket({ClientboundSetTime, {1}}).ok());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!handled && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(handled);
  client->Conn->Close();
  loop.join();
  EXPECT_FALSE(end.ok());
  EXPECT_EQ(threadCount(), before);
}

TEST(QueuedConn, HandleGameWithoutALoginFails) {
  auto client = NewClient();
  EXPECT_EQ(client->HandleGame().text(), "bot: not connected");
}

}  // namespace
}  // namespace bot
