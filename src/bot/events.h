// The handler registry and the dispatch of received play packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/packetid/packetid.h"
#include "net/packet/packet.h"

namespace bot {

using data::packetid::ClientboundPacketID;

// Clientbound play identifiers 0 to 110: the slots of the handler table.
inline constexpr size_t kClientboundPacketCount = data::packetid::ClientboundPacketIDGuard;

struct PacketHandler {
  ClientboundPacketID ID{};
  int Priority = 0;  // higher runs earlier
  std::function<base::Error(const net::packet::Packet&)> F;
};

// The detail of a failed handler's error: "handle packet <name> error: <cause>".
struct PacketHandlerError {
  ClientboundPacketID ID{};
  base::Error Err;
};
inline constexpr base::Kind kPacketHandlerError{"handle packet error"};

// "handle packet <identifier's text form> error: <cause>", carrying a
// PacketHandlerError and the cause.
base::Error packetHandlerError(ClientboundPacketID id, base::Error cause);

class Events {
 public:
  explicit Events(size_t slots = kClientboundPacketCount) : handlers(slots) {}

  // Registers each handler in order, keeping each identifier's list sorted by
  // descending priority (equal priorities in registration order). An
  // identifier outside the table is a programming error ("Invalid packet ID
  // (n)"); the handlers before it stay registered.
  void AddListener(std::vector<PacketHandler> hs);
  template <class... H>
  void AddListener(H&&... hs) {
    (addOne(PacketHandler(std::forward<H>(hs))), ...);
  }

  // Runs the generic handlers, then the identifier's own, stopping at the
  // first error. An identifier outside the table only reaches the generic
  // handlers.
  base::Error handlePacket(const net::packet::Packet& p) const;

  std::vector<PacketHandler> generic;
  std::vector<std::vector<PacketHandler>> handlers;

 private:
  void addOne(PacketHandler h);
};

}  // namespace bot
