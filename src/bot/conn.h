// The connection of a logged-in client. The game loop reads packets itself,
// straight from the socket through its read buffer: a hand-off to a reader
// thread would cost two thread switches per packet, and TCP already slows
// the server down when the loop falls behind, so a burst (a chat flood, the
// chunks of a join) loses nothing. A writer thread sends what is pushed on
// the send queue, so a handler is never blocked by a slow peer: a full send
// queue refuses the packet.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "net/conn.h"
#include "net/packet/packet.h"
#include "net/queue/queue.h"

namespace bot {

inline constexpr size_t kQueueCapacity = 256;
// The send queue refused a packet: it is full (or the connection closed).
inline constexpr base::Kind kQueueFull{"queue is full"};

class Conn {
 public:
  // Takes the logged-in connection and starts the writer.
  explicit Conn(std::unique_ptr<net::Conn> conn);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection if that has not happened yet.
  ~Conn();

  // Queues the packet for the writer; "queue is full" when 256 are waiting.
  // The payload is moved, never copied.
  base::Error WritePacket(net::packet::Packet p);
  // Reads the next packet, waiting for it. One task (the game loop) reads.
  base::Error ReadPacket(net::packet::Packet& p);

  // Ends the session's connection: closes the send queue so that the writer
  // stops, shuts the socket down so that a blocked read or write returns,
  // and joins the writer. Packets still queued for sending may be dropped.
  // Safe to call more than once and from any thread but the writer.
  void Close();

 private:
  void writeLoop();

  std::unique_ptr<net::Conn> conn_;
  net::queue::ChannelQueue<net::packet::Packet> send_{kQueueCapacity};
  std::thread writer_;
  std::mutex closeMu_;
  bool closed_ = false;
};

// Wraps the connection once the login succeeded.
std::shared_ptr<Conn> warpConn(std::unique_ptr<net::Conn> conn);

}  // namespace bot
