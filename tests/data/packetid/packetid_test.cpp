/*
 * Guards the packet numbers of both directions and their text forms. The first test checks String
 * and fmt output at chosen numbers, including some outside the named range. The second walks each
 * enumeration up to its guard, and the third compares the numbers with the protocol tables of
 * minecraft-data. That last test reads a file from the installed node modules of tests/e2e and
 * fails without it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/packetid/packetid.h"

namespace data::packetid {
namespace {

// The two directions number their packets independently, so each row casts one number to both
// types. Serverbound names end at 50 and clientbound names at 110, so 51 and 111 are the first to
// print as the type name with the number in parentheses.
TEST(PacketID, TextForms) {
  struct Case {
    int32_t id;
    const char* clientbound;
    const char* serverbound;
  } cases[] = {
      {0, "BundleDelimiter", "ServerboundAcceptTeleportation"},
      {4, "ClientboundAnimate", "ServerboundChatCommand"},
      {40, "ClientboundLogin", "ServerboundSetCarriedItem"},
      {50, "ClientboundPing", "ServerboundUseItem"},
      {51, "ClientboundPlaceGhostRecipe", "ServerboundPacketID(51)"},
      {100, "ClientboundSystemChat", "ServerboundPacketID(100)"},
      {110, "ClientboundUpdateTags", "ServerboundPacketID(110)"},
      {111, "ClientboundPacketID(111)", "ServerboundPacketID(111)"},
      {-1, "ClientboundPacketID(-1)", "ServerboundPacketID(-1)"},
      {INT32_MIN, "ClientboundPacketID(-2147483648)", "ServerboundPacketID(-2147483648)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<ClientboundPacketID>(c.id)), c.clientbound);
    EXPECT_EQ(String(static_cast<ServerboundPacketID>(c.id)), c.serverbound);
  }
  // Formatting an identifier directly must give its name, not its number.
  EXPECT_EQ(fmt::format("handle packet {} error", ClientboundKeepAlive), "handle packet ClientboundKeepAlive error");
  EXPECT_EQ(fmt::format("{}", ServerboundChat), "ServerboundChat");
}

// Every name is distinct and carries its direction's prefix, and the last
// named identifier sits just below the guard.
TEST(PacketID, NamesAreDistinctAndPrefixed) {
  // Shared by both loops, so a name may not repeat across directions either.
  std::set<std::string> seen;
  for (int32_t i = 0; i < ClientboundPacketIDGuard; ++i) {
    std::string n = String(static_cast<ClientboundPacketID>(i));
    // Number 0 is BundleDelimiter, the one name without the prefix. rfind with position 0 matches
    // only at the start of the string.
    EXPECT_TRUE(i == 0 || n.rfind("Clientbound", 0) == 0) << n;
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
  for (int32_t i = 0; i < ServerboundPacketIDGuard; ++i) {
    std::string n = String(static_cast<ServerboundPacketID>(i));
    EXPECT_EQ(n.rfind("Serverbound", 0), 0u) << n;
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
  // A packet added after the last one must move the guard, and these two lines with it.
  EXPECT_EQ(ClientboundUpdateTags + 1, ClientboundPacketIDGuard);
  EXPECT_EQ(ServerboundUseItem + 1, ServerboundPacketIDGuard);
}

// The identifiers this system handles or sends agree with the independent
// protocol tables of minecraft-data for the release that speaks 763.
TEST(PacketID, AgreeWithMinecraftData) {
  std::ifstream in(CG_SOURCE_DIR "/tests/e2e/node_modules/minecraft-data/minecraft-data/data/pc/1.20/protocol.json");
  // Stops here with a readable message; parsing an unopened stream would throw instead.
  ASSERT_TRUE(in) << "minecraft-data is not installed in tests/e2e";
  nlohmann::json proto = nlohmann::json::parse(in);
  // Steps through the nested type description of a packet to the table that maps number text to
  // packet name.
  auto mappings = [&](const char* dir) {
    return proto["play"][dir]["types"]["packet"][1][0]["type"][1]["mappings"];
  };
  nlohmann::json toClient = mappings("toClient"), toServer = mappings("toServer");
  // Equal sizes reveal a missing or extra packet even where no row below names it.
  EXPECT_EQ(toClient.size(), static_cast<size_t>(ClientboundPacketIDGuard));
  EXPECT_EQ(toServer.size(), static_cast<size_t>(ServerboundPacketIDGuard));

  // The width of 4 includes the 0x, which matches the table's keys: 4 becomes 0x04 and 50 becomes
  // 0x32.
  auto key = [](int32_t id) { return fmt::format("{:#04x}", id); };
  struct Pair {
    int32_t id;
    const char* theirs;
  };
  for (auto [id, theirs] : std::initializer_list<Pair>{
           {ClientboundContainerClose, "close_window"},
           {ClientboundContainerSetContent, "window_items"},
           {ClientboundContainerSetSlot, "set_slot"},
           {ClientboundDisconnect, "kick_disconnect"},
           {ClientboundDisguisedChat, "profileless_chat"},
           {ClientboundKeepAlive, "keep_alive"},
           {ClientboundLogin, "login"},
           {ClientboundOpenScreen, "open_window"},
           {ClientboundPlayerChat, "player_chat"},
           {ClientboundPlayerInfoRemove, "player_remove"},
           {ClientboundPlayerInfoUpdate, "player_info"},
           {ClientboundPlayerPosition, "position"},
           {ClientboundRespawn, "respawn"},
           {ClientboundSetHealth, "update_health"},
           {ClientboundSystemChat, "system_chat"},
           {ClientboundUpdateTags, "tags"},
       }) {
    // A missing key yields "" and so a plain mismatch that names the packet, not an exception.
    EXPECT_EQ(toClient.value(key(id), ""), theirs) << String(static_cast<ClientboundPacketID>(id));
  }
  for (auto [id, theirs] : std::initializer_list<Pair>{
           {ServerboundChatCommand, "chat_command"},
           {ServerboundChat, "chat_message"},
           {ServerboundClientCommand, "client_command"},
           {ServerboundClientInformation, "settings"},
           {ServerboundCustomPayload, "custom_payload"},
           {ServerboundKeepAlive, "keep_alive"},
           {ServerboundUseItem, "use_item"},
       }) {
    // Looked up in the serverbound table, since the same number means another packet there: 50 is
    // use_item here but a ping in the other direction.
    EXPECT_EQ(toServer.value(key(id), ""), theirs) << String(static_cast<ServerboundPacketID>(id));
  }
}

}  // namespace
}  // namespace data::packetid
