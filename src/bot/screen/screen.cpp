#include "bot/screen/screen.h"

#include "data/packetid/packetid.h"
#include "net/packet/nbtfield.h"

namespace bot::screen {

namespace pk = net::packet;
using data::packetid::ClientboundPacketID;

net::packet::IOResult Slot::ReadFrom(pk::Reader& r) {
  pk::Boolean present;
  pk::VarInt id;
  pk::Byte count;
  nbt::RawMessage tag;
  pk::IOResult res = pk::Tuple(present, pk::Opt(&present.V, pk::Tuple(id, count,
      pk::NBTField{"", &tag, true}))).ReadFrom(r);
  if (!res.ok() || !present) return res;
  ID = id;
  Count = count;
  if (tag.Type != nbt::TagEnd) NBT = std::move(tag);
  return res;
}

base::Error errSlotOutOfBounds() { return base::Error("slot index out of bounds"); }

base::Error Error(base::Error cause) { return base::Error::wrap("bot/screen: ", std::move(cause)); }

base::Error Inventory::onSetSlot(int index, const Slot& s) {
  if (index < 0 || index >= kSize) return errSlotOutOfBounds();
  Slots[index] = s;
  return {};
}

Manager::Manager(bot::Client& client, EventsListener ev) : c(client), events(std::move(ev)) {
  Screens.emplace(0, &Inventory);
  auto bind = [this](base::Error (Manager::*f)(const pk::Packet&)) {
    return [this, f](const pk::Packet& p) { return (this->*f)(p); };
  };
  c.Events.AddListener(
      bot::PacketHandler{ClientboundPacketID::ClientboundOpenScreen, 0, bind(&Manager::onOpenScreen)},
      bot::PacketHandler{ClientboundPacketID::ClientboundContainerSetContent, 0,
                         bind(&Manager::onSetContentPacket)},
      bot::PacketHandler{ClientboundPacketID::ClientboundContainerClose, 0, bind(&Manager::onCloseScreen)},
      bot::PacketHandler{ClientboundPacketID::ClientboundContainerSetSlot, 0, bind(&Manager::onSetSlot)});
}

base::Error Manager::onOpenScreen(const pk::Packet& p) {
  pk::VarInt id, type;
  chat::Message title;
  if (base::Error err = p.Scan(id, type, title); !err.ok()) return Error(std::move(err));
  if (events.Open) {
    if (base::Error err = events.Open(id); !err.ok()) return Error(std::move(err));
  }
  return {};
}

base::Error Manager::onSetContentPacket(const pk::Packet& p) {
  pk::UnsignedByte id;
  pk::VarInt state;
  std::vector<Slot> slots;
  Slot carried;
  if (base::Error err = p.Scan(id, state, pk::Ary(slots), carried); !err.ok()) return Error(std::move(err));
  stateID = state;
  // Windows the server opens (chests, furnaces, ...) are not tracked here;
  // their contents are none of the bot's business, and refusing them would
  // end the session whenever a plugin opens a window for the bot.
  auto it = Screens.find(id);
  if (it == Screens.end()) return {};
  for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
    if (base::Error err = it->second->onSetSlot(i, slots[i]); !err.ok()) return Error(std::move(err));
    if (events.SetSlot) {
      if (base::Error err = events.SetSlot(id, i); !err.ok()) return Error(std::move(err));
    }
  }
  return {};
}

base::Error Manager::onCloseScreen(const pk::Packet& p) {
  pk::UnsignedByte id;
  if (base::Error err = p.Scan(id); !err.ok()) return Error(std::move(err));
  auto it = Screens.find(id);
  if (it == Screens.end()) return {};
  Container* container = it->second;
  Screens.erase(it);
  if (base::Error err = container->onClose(); !err.ok()) return Error(std::move(err));
  if (events.Close) {
    if (base::Error err = events.Close(id); !err.ok()) return Error(std::move(err));
  }
  return {};
}

base::Error Manager::onSetSlot(const pk::Packet& p) {
  pk::Byte id;
  pk::VarInt state;
  pk::Short index;
  Slot slot;
  if (base::Error err = p.Scan(id, state, index, slot); !err.ok()) return Error(std::move(err));
  stateID = state;

  base::Error update;
  if (id == -1 && index == -1) {
    Cursor = std::move(slot);
  } else if (id == -2) {
    update = Inventory.onSetSlot(index, slot);
  } else if (auto it = Screens.find(id); it != Screens.end()) {
    update = it->second->onSetSlot(index, slot);
  }
  if (events.SetSlot) {
    if (base::Error err = events.SetSlot(id, index); !err.ok()) return Error(std::move(err));
  }
  if (!update.ok()) return Error(std::move(update));
  return {};
}

std::unique_ptr<Manager> NewManager(bot::Client& c, EventsListener events) {
  return std::make_unique<Manager>(c, std::move(events));
}

}  // namespace bot::screen
