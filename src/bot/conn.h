// The queued connection of a logged-in client: a reader thread turns frames
// into packets on the receive queue, a writer thread sends what is pushed on
// the send queue. A sender is never blocked: a full send queue refuses the
// packet. The reader is flow-controlled instead: when the game loop falls
// behind, it waits for room and the server's own sending slows down through
// the socket, so a burst (a chat flood, the chunks of a join) loses nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "net/conn.h"
#include "net/packet/packet.h"
#include "net/queue/queue.h"

namespace bot {

inline constexpr size_t kQueueCapacity = 256;

// The connection was closed while the reader still had packets to deliver.
inline constexpr base::Kind kConnClosed{"bot: connection closed"};

class Conn {
 public:
  // Takes the logged-in connection and starts the reader, then the writer.
  explicit Conn(std::unique_ptr<net::Conn> conn);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection if that has not happened yet.
  ~Conn();

  // Queues the packet for the writer; "queue is full" when 256 are waiting.
  // The payload is moved, never copied.
  base::Error WritePacket(net::packet::Packet p);
  // Takes the next received packet, waiting for one. When the reader has
  // stopped and every packet before has been taken, returns the reader's
  // error and leaves p unchanged.
  base::Error ReadPacket(net::packet::Packet& p);

  // Ends the session's connection: closes the send queue so that the writer
  // stops, releases a reader waiting for room in the receive queue, shuts the
  // socket down so that a blocked reader or writer returns, joins both
  // threads and closes the socket. Packets still queued for
  // sending may be dropped. Safe to call more
  // than once and from any thread but the reader and writer themselves.
  void Close();

 private:
  void readLoop();
  void writeLoop();

  std::unique_ptr<net::Conn> conn_;
  net::queue::ChannelQueue<net::packet::Packet> send_{kQueueCapacity};
  net::queue::ChannelQueue<net::packet::Packet> recv_{kQueueCapacity};
  // Written by the reader once before it closes recv_; closing the queue
  // publishes them to the puller.
  base::Error rerr_;
  std::thread reader_;
  std::thread writer_;
  std::mutex closeMu_;
  bool closed_ = false;
};

// Wraps the connection once the login succeeded.
std::shared_ptr<Conn> warpConn(std::unique_ptr<net::Conn> conn);

}  // namespace bot
