// The screen manager: tracks the bot's own inventory and the item on the
// cursor from the server's container packets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "bot/client.h"
#include "nbt/nbt.h"
#include "net/packet/packet.h"

namespace bot::screen {

// One item stack; an empty slot is all zero.
struct Slot {
  int32_t ID = 0;
  int8_t Count = 0;
  nbt::RawMessage NBT;

  static constexpr std::string_view kTypeName = "screen.Slot";
  static constexpr size_t kMinWireSize = 1;

  // A Boolean "present", then (when present) VarInt item id, Byte count and
  // one NBT tag (a lone end tag means none). An absent item reads nothing
  // more and leaves the slot as it was.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

// A screen that receives slot updates.
class Container {
 public:
  virtual ~Container() = default;
  virtual base::Error onClose() = 0;
  virtual base::Error onSetSlot(int index, const Slot& s) = 0;
};

// The player inventory: 46 slots with views that share their storage.
class Inventory : public Container {
 public:
  static constexpr int kSize = 46;
  std::array<Slot, kSize> Slots{};

  Slot& CraftingOutput() { return Slots[0]; }
  std::span<Slot, 4> CraftingInput() { return std::span<Slot, 4>(Slots.data() + 1, 4); }
  std::span<Slot, 4> Armor() { return std::span<Slot, 4>(Slots.data() + 5, 4); }
  std::span<Slot, 27> Main() { return std::span<Slot, 27>(Slots.data() + 9, 27); }
  std::span<Slot, 9> Hotbar() { return std::span<Slot, 9>(Slots.data() + 36, 9); }
  Slot& Offhand() { return Slots[45]; }

  base::Error onClose() override { return {}; }
  base::Error onSetSlot(int index, const Slot& s) override;
};

struct EventsListener {
  std::function<base::Error(int id)> Open{};
  std::function<base::Error(int id, int slot)> SetSlot{};
  std::function<base::Error(int id)> Close{};
};

// "slot index out of bounds"
base::Error errSlotOutOfBounds();

// "bot/screen: " + the cause, keeping the cause reachable.
base::Error Error(base::Error cause);

class Manager {
 public:
  // Registers the four container handlers on the client, all at priority 0.
  // The client outlives the manager.
  Manager(bot::Client& c, EventsListener events);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bot::Client& c;
  // Open containers by id; id 0 is the manager's own Inventory.
  std::unordered_map<int, Container*> Screens;
  bot::screen::Inventory Inventory;
  Slot Cursor;
  EventsListener events;
  int32_t stateID = 0;

 private:
  base::Error onOpenScreen(const net::packet::Packet& p);
  base::Error onSetContentPacket(const net::packet::Packet& p);
  base::Error onCloseScreen(const net::packet::Packet& p);
  base::Error onSetSlot(const net::packet::Packet& p);
};

std::unique_ptr<Manager> NewManager(bot::Client& c, EventsListener events);

}  // namespace bot::screen
