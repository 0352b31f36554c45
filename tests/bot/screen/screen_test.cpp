/*
 * Feeds hand-built and captured container packets through a client's packet dispatch and checks
 * the state the screen manager keeps: inventory slots, cursor, state ID and tracked screens. Small
 * builders encode the packets, and a fixture joins a client to a manager whose callbacks log each
 * call as text, so a test can compare both the stored items and the callbacks made. The slot
 * decoder is also tested directly on raw bytes. The last test replays captures and compares the
 * result with their JSON descriptions.
 */
#include "bot/screen/screen.h"

#include <gtest/gtest.h>

#include "data/packetid/packetid.h"
#include "nbt/nbt.h"
#include "support/capture.h"

namespace {

namespace pk = net::packet;
using data::packetid::ClientboundPacketID;
using bot::screen::Slot;

// A slot on the wire: present, item id, count, then a lone end tag (no NBT).
void writeItem(pk::Builder& b, int32_t id, int8_t count) {
  b.WriteField(pk::Boolean(true), pk::VarInt(id), pk::Byte(count));
  b.WriteByte(0);
}

void writeEmpty(pk::Builder& b) { b.WriteField(pk::Boolean(false)); }

// Gives the item in slot i the ID 100 + i, so a stored ID shows which wire position it came from:
// slot 36 must hold 136. The carried item is always empty.
pk::Packet setContent(uint8_t container, int32_t state, int slots) {
  pk::Builder b;
  b.WriteField(pk::UnsignedByte(container), pk::VarInt(state), pk::VarInt(slots));
  for (int i = 0; i < slots; ++i) writeItem(b, 100 + i, 1);
  writeEmpty(b);  // the carried item
  return std::move(b).Packet(ClientboundPacketID::ClientboundContainerSetContent);
}

// The state ID is fixed at 7 and the count at 3; callers that check the state ID rely on that 7.
pk::Packet setSlot(int8_t container, int16_t index, int32_t item) {
  pk::Builder b;
  b.WriteField(pk::Byte(container), pk::VarInt(7), pk::Short(index));
  writeItem(b, item, 3);
  return std::move(b).Packet(ClientboundPacketID::ClientboundContainerSetSlot);
}

pk::Packet closeScreen(uint8_t container) {
  return pk::Marshal(ClientboundPacketID::ClientboundContainerClose, pk::UnsignedByte(container));
}

// The manager is built from the client and its callbacks write to calls, so both are declared
// before it and destroyed after it. The callbacks capture this, so a fixture must stay where it
// was constructed.
struct Fixture {
  std::shared_ptr<bot::Client> client = bot::NewClient();
  std::vector<std::string> calls;
  std::unique_ptr<bot::screen::Manager> m = bot::screen::NewManager(
      *client, {.Open = [this](int id) { return note("open", id, 0); },
                .SetSlot = [this](int id, int slot) { return note("set", id, slot); },
                .Close = [this](int id) { return note("close", id, 0); }});

  // Returns an empty error, which counts as success, so recording a call does not stop the
  // handling. Open and close have no slot and log 0 in its place.
  base::Error note(const char* what, int id, int slot) {
    calls.push_back(std::string(what) + " " + std::to_string(id) + " " + std::to_string(slot));
    return {};
  }
  // Goes through the client's dispatch rather than calling the manager, so the test also covers
  // the handler registration done by NewManager.
  base::Error handle(const pk::Packet& p) { return client->Events.handlePacket(p); }
};

TEST(ScreenManager, SetContentFillsInventoryAndViews) {
  Fixture f;
  ASSERT_TRUE(f.handle(setContent(0, 9, 46)).ok());
  EXPECT_EQ(f.m->stateID, 9);
  for (int i = 0; i < 46; ++i) EXPECT_EQ(f.m->Inventory.Slots[i].ID, 100 + i);
  auto hotbar = f.m->Inventory.Hotbar();
  EXPECT_EQ(hotbar.front().ID, 136);
  // The hotbar covers slots 36 to 44, hence IDs 136 to 144; slot 45 is the offhand.
  EXPECT_EQ(hotbar.back().ID, 144);
  EXPECT_EQ(f.m->Inventory.Offhand().ID, 145);
  EXPECT_EQ(f.m->Inventory.CraftingOutput().ID, 100);
  EXPECT_EQ(f.m->Inventory.Main().front().ID, 109);
  // One call per listed slot; the carried item adds none.
  EXPECT_EQ(f.calls.size(), 46u);
  EXPECT_EQ(f.calls.back(), "set 0 45");
}

TEST(ScreenManager, SetContentBeyondInventoryStoresWhatFitsThenFails) {
  Fixture f;
  // With 47 items, indices 0 to 45 fit and index 46 is the first out of bounds. Slots stored
  // before the failure are kept, so slot 45 still holds 145.
  base::Error err = f.handle(setContent(0, 1, 47));
  // Dispatch wraps the handler's error; the handler's own text ends it.
  EXPECT_NE(err.text().find("bot/screen: slot index out of bounds"), std::string::npos) << err.text();
  EXPECT_EQ(f.m->Inventory.Slots[45].ID, 145);
}

// A window the server opens is not tracked: its contents are skipped instead
// of ending the session.
TEST(ScreenManager, SetContentForUntrackedContainerIsIgnored) {
  Fixture f;
  pk::Builder open;
  open.WriteField(pk::VarInt(1), pk::VarInt(13), pk::String(R"({"translate":"container.furnace"})"));
  ASSERT_TRUE(f.handle(std::move(open).Packet(ClientboundPacketID::ClientboundOpenScreen)).ok());
  ASSERT_TRUE(f.handle(setContent(1, 4, 3)).ok());
  // The state ID is taken from the packet even though its items are skipped and no set callback is
  // made.
  EXPECT_EQ(f.m->stateID, 4);
  EXPECT_EQ(f.m->Inventory.Slots[0].ID, 0);
  EXPECT_EQ(f.calls, std::vector<std::string>{"open 1 0"});
}

TEST(ScreenManager, SetSlotCases) {
  // Container -1 reaches the cursor only with index -1, -2 and 0 both address the inventory with
  // bounds 0 to 45, and an untracked container such as 7 succeeds without storing anything.
  struct Case {
    int8_t container;
    int16_t index;
    const char* err;  // nullptr: succeeds
    int where;        // inventory slot that must hold the item, -1 cursor, -2 nowhere
  } cases[] = {
      {-1, -1, nullptr, -1}, {-1, 5, nullptr, -2}, {-2, 45, nullptr, 45}, {-2, 46, "slot index out of bounds", -2},
      {-2, -3, "slot index out of bounds", -2}, {0, -1, "slot index out of bounds", -2}, {0, 12, nullptr, 12},
      {7, 3, nullptr, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.container) + "," + std::to_string(c.index));
    // A fresh fixture per case keeps an item stored by one case from showing up in the next.
    Fixture f;
    base::Error err = f.handle(setSlot(c.container, c.index, 555));
    if (c.err) {
      EXPECT_NE(err.text().find(std::string("bot/screen: ") + c.err), std::string::npos) << err.text();
    } else {
      EXPECT_TRUE(err.ok()) << err.text();
    }
    EXPECT_EQ(f.m->stateID, 7);
    EXPECT_EQ(f.m->Cursor.ID, c.where == -1 ? 555 : 0);
    // Checking all the slots, not just the target, shows that the item landed nowhere else.
    for (int i = 0; i < 46; ++i) EXPECT_EQ(f.m->Inventory.Slots[i].ID, i == c.where ? 555 : 0) << i;
    // The callback hears of every update, failed or not.
    EXPECT_EQ(f.calls, std::vector<std::string>{"set " + std::to_string(c.container) + " " + std::to_string(c.index)});
  }
}

TEST(ScreenManager, CloseForgetsContainer) {
  Fixture f;
  // Closing a container that isn't tracked succeeds and makes no callback.
  ASSERT_TRUE(f.handle(closeScreen(5)).ok());
  EXPECT_TRUE(f.calls.empty());
  ASSERT_TRUE(f.handle(closeScreen(0)).ok());
  EXPECT_EQ(f.calls, std::vector<std::string>{"close 0 0"});
  EXPECT_FALSE(f.m->Screens.contains(0));
  // No longer tracked: set-content for it is skipped, set-slot -2 still lands.
  ASSERT_TRUE(f.handle(setContent(0, 2, 46)).ok());
  // Had the contents been applied, slot 3 would hold 103.
  EXPECT_EQ(f.m->Inventory.Slots[3].ID, 0);
  ASSERT_TRUE(f.handle(setSlot(-2, 3, 9)).ok());
  EXPECT_EQ(f.m->Inventory.Slots[3].ID, 9);
}

TEST(ScreenManager, CallbackErrorEndsHandling) {
  auto client = bot::NewClient();
  // Slot 50 is out of bounds as well, so the update and the callback both fail and the test can
  // tell which error is reported.
  auto m = bot::screen::NewManager(*client, {.SetSlot = [](int, int) { return base::Error("nope"); }});
  base::Error err = client->Events.handlePacket(setSlot(-2, 50, 1));
  // The callback's failure wins over the update's.
  EXPECT_NE(err.text().find("bot/screen: nope"), std::string::npos) << err.text();
}

TEST(Slot, WireForms) {
  // Absent: one byte consumed, slot untouched.
  {
    // The second byte lies beyond the slot and must stay unread. The ID preset to 4 shows that an
    // absent item does not reset the fields, so a reused Slot keeps its old values.
    std::vector<uint8_t> in{0x00, 0xAA};
    pk::Reader r(in);
    Slot s;
    s.ID = 4;
    pk::IOResult res = s.ReadFrom(r);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.n, 1);
    EXPECT_EQ(s.ID, 4);
  }
  // Present with a compound tag: captured whole.
  {
    pk::Builder b;
    b.WriteField(pk::Boolean(true), pk::VarInt(952), pk::Byte(2));
    std::map<std::string, int32_t> tag{{"Damage", 3}};
    ASSERT_TRUE(nbt::Marshal(b.Buffer(), tag, "").ok());
    // A trailing byte after the tag: exactly one byte remaining proves that the reader stopped at
    // the tag's end, neither short of it nor past it.
    b.WriteByte(0x77);
    pk::Reader r(b.Bytes());
    Slot s;
    pk::IOResult res = s.ReadFrom(r);
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(s.ID, 952);
    EXPECT_EQ(s.Count, 2);
    EXPECT_EQ(s.NBT.Type, nbt::TagCompound);
    EXPECT_EQ(r.Remaining(), 1u);
  }
  // Cut short inside the item: an error, not a crash.
  {
    // 0x80 has the VarInt continuation bit set, so the item ID needs another byte that isn't
    // there.
    std::vector<uint8_t> in{0x01, 0x80};
    pk::Reader r(in);
    Slot s;
    EXPECT_FALSE(s.ReadFrom(r).ok());
  }
}

// The real server's container packets go through the handlers and agree with
// what the capture says.
TEST(ScreenCaptures, WindowItemsAndSetSlot) {
  for (int n : testsupport::captureNumbers("window_items")) {
    SCOPED_TRACE("window_items " + std::to_string(n));
    Fixture f;
    auto p = testsupport::loadPacket("window_items", n);
    auto j = testsupport::loadJSON("window_items", n);
    ASSERT_EQ(p.ID, ClientboundPacketID::ClientboundContainerSetContent);
    base::Error err = f.handle(p);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(f.m->stateID, j["stateId"].get<int>());
    // Only window 0 fills the inventory; for the others the checks end with successful handling
    // and the state ID.
    if (j["windowId"].get<int>() != 0) continue;
    const auto& items = j["items"];
    for (size_t i = 0; i < items.size() && i < 46; ++i) {
      const Slot& s = f.m->Inventory.Slots[i];
      if (items[i]["present"].get<bool>()) {
        EXPECT_EQ(s.ID, items[i]["itemId"].get<int>()) << i;
        EXPECT_EQ(s.Count, items[i]["itemCount"].get<int>()) << i;
        // An item without NBT reads as a lone end tag, so any other type must coincide with the
        // capture listing NBT data.
        EXPECT_EQ(s.NBT.Type != nbt::TagEnd, items[i].contains("nbtData")) << i;
      } else {
        EXPECT_EQ(s.ID, 0) << i;
      }
    }
  }
  for (int n : testsupport::captureNumbers("set_slot")) {
    SCOPED_TRACE("set_slot " + std::to_string(n));
    Fixture f;
    auto p = testsupport::loadPacket("set_slot", n);
    auto j = testsupport::loadJSON("set_slot", n);
    ASSERT_EQ(p.ID, ClientboundPacketID::ClientboundContainerSetSlot);
    base::Error err = f.handle(p);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(f.m->stateID, j["stateId"].get<int>());
    int window = j["windowId"].get<int>(), slot = j["slot"].get<int>();
    const auto& item = j["item"];
    // Stays null when the packet targets neither the cursor nor an inventory slot; then only
    // success and the state ID are checked. An absent item is not compared either.
    const Slot* s = nullptr;
    if (window == -1 && slot == -1) s = &f.m->Cursor;
    else if ((window == 0 || window == -2) && slot >= 0 && slot < 46) s = &f.m->Inventory.Slots[slot];
    if (s && item["present"].get<bool>()) {
      EXPECT_EQ(s->ID, item["itemId"].get<int>());
      EXPECT_EQ(s->Count, item["itemCount"].get<int>());
    }
  }
  for (int n : testsupport::captureNumbers("open_window")) {
    Fixture f;
    auto j = testsupport::loadJSON("open_window", n);
    ASSERT_TRUE(f.handle(testsupport::loadPacket("open_window", n)).ok());
    EXPECT_EQ(f.calls, std::vector<std::string>{"open " + std::to_string(j["windowId"].get<int>()) + " 0"});
  }
}

}  // namespace
