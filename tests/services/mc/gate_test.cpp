#include "services/mc/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace mc = services::mc;
namespace pk = net::packet;
using namespace std::chrono_literals;

pk::UUID uuid(const char* text) { return *pk::UUID::Parse(text); }

const pk::UUID kSteve = uuid("5f1c1a3e-0000-4000-8000-000000000001");
const pk::UUID kAlex = uuid("5f1c1a3e-0000-4000-8000-000000000002");

// Each join is gated once, whichever tells of it first.
TEST(GateMemory, OneGatePerJoin) {
  const auto t0 = mc::GateMemory::Clock::now();
  {  // the join line before the tab list's entry (the game's own order)
    mc::GateMemory m;
    EXPECT_TRUE(m.ClaimJoinLine("Steve", std::nullopt, t0));
    EXPECT_FALSE(m.ClaimListed(kSteve, "Steve", t0 + 10ms));
    EXPECT_FALSE(m.ClaimJoinLine("Steve", kSteve, t0 + 20ms));  // a second line, as Paper shows its own
  }
  {  // the entry first, or no join line at all
    mc::GateMemory m;
    EXPECT_TRUE(m.ClaimListed(kSteve, "Steve", t0));
    EXPECT_FALSE(m.ClaimJoinLine("Steve", kSteve, t0));
    EXPECT_FALSE(m.ClaimListed(kSteve, "Steve", t0));
  }
  {  // names compare as the server does; another player is another join
    mc::GateMemory m;
    EXPECT_TRUE(m.ClaimJoinLine("steve", std::nullopt, t0));
    EXPECT_FALSE(m.ClaimJoinLine("STEVE", std::nullopt, t0));
    EXPECT_FALSE(m.ClaimListed(kSteve, "Steve", t0));
    EXPECT_TRUE(m.ClaimListed(kAlex, "Alex", t0));
  }
  {  // leaving and joining again is a new join
    mc::GateMemory m;
    EXPECT_TRUE(m.ClaimListed(kSteve, "Steve", t0));
    m.Forget(kSteve);
    EXPECT_TRUE(m.ClaimJoinLine("Steve", kSteve, t0));
  }
  {  // those in before the bot are never a join
    mc::GateMemory m;
    m.Remember(kSteve);
    EXPECT_FALSE(m.ClaimListed(kSteve, "Steve", t0));
    // unless the server announces their join after all
    EXPECT_TRUE(m.ClaimJoinLine("Steve", kSteve, t0));
    EXPECT_FALSE(m.ClaimJoinLine("Steve", kSteve, t0));
  }
  {  // a join line whose entry never came does not hold the name for ever
    mc::GateMemory m;
    EXPECT_TRUE(m.ClaimJoinLine("Steve", std::nullopt, t0));
    EXPECT_TRUE(m.ClaimListed(kSteve, "Steve", t0 + mc::GateMemory::kNameWait + 1s));
  }
}

TEST(GateCommands, UUIDTargetsAndNamespacesByBrand) {
  struct Case {
    const char* brand;
    const char* tell;
  } cases[] = {
      {"vanilla", "tell "},
      {"", "tell "},
      {"fabric", "tell "},
      {"Paper", "minecraft:tell "},
      {"Spigot", "minecraft:tell "},
      {"Purpur", "minecraft:tell "},
      {"Folia", "minecraft:tell "},
      {"CraftBukkit", "minecraft:tell "},
      {"Paper (Velocity)", "minecraft:tell "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mc::tellCommand(c.brand, kSteve, "欢迎回来！"),
              std::string(c.tell) + "5f1c1a3e-0000-4000-8000-000000000001 欢迎回来！")
        << c.brand;
    EXPECT_EQ(mc::kickCommand(c.brand, kSteve),
              std::string(c.tell).replace(std::string(c.tell).find("tell"), 4, "kick") +
                  "5f1c1a3e-0000-4000-8000-000000000001")
        << c.brand;
  }
}

TEST(GateCommands, NPCsAreUUIDVersionTwo) {
  EXPECT_TRUE(mc::isNPC(uuid("5f1c1a3e-0000-2000-8000-000000000001")));
  EXPECT_FALSE(mc::isNPC(kSteve));                                          // version 4: online
  EXPECT_FALSE(mc::isNPC(uuid("5f1c1a3e-0000-3000-8000-000000000001")));  // version 3: offline
}

// What /list shows of the tab list: players only. The bot is there when its
// entry is listed, like anyone else's.
TEST(GateCommands, ListedPlayersAreThoseTheTabListShows) {
  const pk::UUID npc = uuid("5f1c1a3e-0000-2000-8000-000000000003");
  const pk::UUID bot = uuid("5f1c1a3e-0000-3000-8000-000000000004");
  const pk::UUID hidden = uuid("5f1c1a3e-0000-4000-8000-000000000005");
  const pk::UUID blank = uuid("5f1c1a3e-0000-4000-8000-000000000006");
  const pk::UUID odd = uuid("5f1c1a3e-0000-4000-8000-000000000007");
  const std::vector<bot::playerlist::Entry> entries = {
      {kSteve, "Steve", true},   {npc, "Shopkeeper", true}, {bot, "craftbot", true}, {hidden, "Vanished", false},
      {blank, "", true},         {odd, "§6Header", true},   {kAlex, ".Alex_Bedrock", true},
  };
  EXPECT_EQ(mc::listedPlayerNames(entries), (std::vector<std::string>{"Steve", "craftbot", ".Alex_Bedrock"}));
  EXPECT_TRUE(mc::listedPlayerNames({{bot, "craftbot", false}}).empty()) << "an unlisted bot is not shown";
}

}  // namespace
