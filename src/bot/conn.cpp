#include "bot/conn.h"

#include <system_error>

#include "base/thread_name.h"

namespace bot {

Conn::Conn(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {
  try {
    writer_ = std::thread([this] {
      base::nameThread("mc-write");
      writeLoop();
    });
  } catch (const std::system_error&) {
    // Nothing can be sent: the session cannot run. Closing the socket makes
    // the game loop's next read report it.
    send_.Close();
    conn_->Close();
  }
}

Conn::~Conn() { Close(); }

std::shared_ptr<Conn> warpConn(std::unique_ptr<net::Conn> conn) {
  return std::make_shared<Conn>(std::move(conn));
}

void Conn::writeLoop() {
  net::packet::Packet p;
  while (send_.Pull(p)) {
    // A failed write ends the writer silently; the game loop's read sees the
    // broken socket and reports it.
    if (!conn_->WritePacket(p).ok()) return;
  }
}

base::Error Conn::WritePacket(net::packet::Packet p) {
  if (!send_.Push(std::move(p))) return base::Error("queue is full", &kQueueFull);
  return {};
}

base::Error Conn::ReadPacket(net::packet::Packet& p) { return conn_->ReadPacket(p); }

void Conn::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return;
  closed_ = true;
  send_.Close();
  // Closing the socket wakes a read or write blocked on it; the socket keeps
  // its descriptor until they have returned.
  conn_->Close();
  if (writer_.joinable()) writer_.join();
}

}  // namespace bot
