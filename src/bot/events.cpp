#include "bot/events.h"

#include <algorithm>

#include <fmt/format.h>

namespace bot {

base::Error packetHandlerError(ClientboundPacketID id, base::Error cause) {
  base::Error e = base::Error::wrap(fmt::format("handle packet {} error: ", id), cause,
                                    &kPacketHandlerError);
  return e.with(PacketHandlerError{id, std::move(cause)});
}

void Events::AddListener(std::vector<PacketHandler> hs) {
  for (auto& h : hs) addOne(std::move(h));
}

void Events::addOne(PacketHandler h) {
  if (h.ID < 0 || static_cast<size_t>(h.ID) >= handlers.size()) {
    net::packet::Panic(fmt::format("Invalid packet ID ({})", static_cast<int32_t>(h.ID)));
  }
  auto& list = handlers[static_cast<size_t>(h.ID)];
  // Insert after every handler of the same or higher priority: a stable sort
  // of a list that was already sorted.
  auto at = std::upper_bound(list.begin(), list.end(), h.Priority,
                             [](int prio, const PacketHandler& x) { return prio > x.Priority; });
  list.insert(at, std::move(h));
}

base::Error Events::handlePacket(const net::packet::Packet& p) const {
  for (const auto& h : generic) {
    if (base::Error e = h.F(p); !e.ok()) return packetHandlerError(ClientboundPacketID(p.ID), std::move(e));
  }
  if (p.ID < 0 || static_cast<size_t>(p.ID) >= handlers.size()) return {};
  for (const auto& h : handlers[static_cast<size_t>(p.ID)]) {
    if (base::Error e = h.F(p); !e.ok()) return packetHandlerError(ClientboundPacketID(p.ID), std::move(e));
  }
  return {};
}

}  // namespace bot
