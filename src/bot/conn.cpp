#include "bot/conn.h"

#include <system_error>

#include "base/thread_name.h"

namespace bot {

Conn::Conn(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {
  try {
    reader_ = std::thread([this] {
      base::nameThread("mc-read");
      readLoop();
    });
    writer_ = std::thread([this] {
      base::nameThread("mc-write");
      writeLoop();
    });
  } catch (const std::system_error& e) {
    // The session cannot run: the game loop's first read reports why.
    if (!reader_.joinable()) {
      rerr_ = base::Error(std::string("bot: cannot start the connection's reader: ") + e.what());
      recv_.Close();
    } else {
      send_.Close();
      conn_->Close();
    }
  }
}

Conn::~Conn() { Close(); }

std::shared_ptr<Conn> warpConn(std::unique_ptr<net::Conn> conn) {
  return std::make_shared<Conn>(std::move(conn));
}

void Conn::readLoop() {
  for (;;) {
    net::packet::Packet p;  // fresh payload storage: handlers may keep it
    if (base::Error e = conn_->ReadPacket(p); !e.ok()) {
      rerr_ = std::move(e);
      break;
    }
    if (!recv_.PushWait(std::move(p))) {
      rerr_ = base::Error("bot: connection closed", &kConnClosed);
      break;
    }
  }
  recv_.Close();
}

void Conn::writeLoop() {
  net::packet::Packet p;
  while (send_.Pull(p)) {
    // A failed write ends the writer silently; the reader sees the broken
    // socket and reports it.
    if (!conn_->WritePacket(p).ok()) return;
  }
}

base::Error Conn::WritePacket(net::packet::Packet p) {
  if (!send_.Push(std::move(p))) return base::Error("queue is full");
  return {};
}

base::Error Conn::ReadPacket(net::packet::Packet& p) {
  if (recv_.Pull(p)) return {};
  return rerr_;
}

void Conn::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return;
  closed_ = true;
  send_.Close();
  recv_.Abandon();
  // Closing the socket wakes a reader or writer blocked on it; the socket
  // keeps its descriptor until they have returned.
  conn_->Close();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

}  // namespace bot
