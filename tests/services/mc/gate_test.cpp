#include "services/mc/gate.h"
#include "services/mc/lane.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <optional>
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

// A kick reaches exactly one player by UUID through "execute as": kick
// takes players only, and the game's parser refuses a UUID there
// (EntityArgument.parse: argument.player.entities) but takes @s. The Bukkit
// family gets the namespaced command at top level only: after "run" the
// server reads the vanilla names.
TEST(GateCommands, KickByUUIDThroughExecute) {
  struct Case {
    const char* brand;
    const char* kick;
  } cases[] = {
      {"vanilla", "execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
      {"", "execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
      {"fabric", "execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
      {"Paper", "minecraft:execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
      {"Spigot", "minecraft:execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
      {"Purpur", "minecraft:execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
      {"Paper (Velocity)", "minecraft:execute as 5f1c1a3e-0000-4000-8000-000000000001 run kick @s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mc::kickCommand(c.brand, kSteve), c.kick) << c.brand;
    EXPECT_FALSE(mc::hasSelectorArgument(c.kick)) << c.kick;
  }
}

// A notice: by UUID with the level for execute and tellraw, shown as the
// game's incoming whisper; below that by quoted name (never a selector, so
// "@a" is the player called @a), and not at all while a case twin is in the
// list, since the server would pick one of the two by its own rule
// (PlayerList.getPlayerByName).
TEST(GateCommands, TellByUUIDOrQuotedName) {
  const std::string whisper =
      R"(tellraw @s {"color":"gray","italic":true,"translate":"commands.message.display.incoming",)"
      R"("with":["craftbot","欢迎回来！"]})";
  struct Case {
    const char* brand;
    int level;
    const char* name;
    bool shared;
    std::optional<std::string> tell;
  } cases[] = {
      {"vanilla", 2, "Steve", false, "execute as 5f1c1a3e-0000-4000-8000-000000000001 run " + whisper},
      {"vanilla", 4, "Steve", true, "execute as 5f1c1a3e-0000-4000-8000-000000000001 run " + whisper},
      {"Paper", 3, "@a", false, "minecraft:execute as 5f1c1a3e-0000-4000-8000-000000000001 run " + whisper},
      {"vanilla", 0, "Steve", false, R"(tell "Steve" 欢迎回来！)"},
      {"vanilla", -1, "@a", false, R"(tell "@a" 欢迎回来！)"},
      {"Spigot", 1, "@e", false, R"(minecraft:tell "@e" 欢迎回来！)"},
      {"vanilla", 0, R"(a"b\c)", false, R"(tell "a\"b\\c" 欢迎回来！)"},
      {"vanilla", 1, "steve", true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got =
        mc::tellCommand(c.brand, c.level, "craftbot", {kSteve, c.name, c.shared}, "欢迎回来！");
    EXPECT_EQ(got, c.tell) << c.brand << " " << c.level << " " << c.name;
    if (got) {
      EXPECT_FALSE(mc::hasSelectorArgument(*got)) << *got;
    }
  }
}

// The server reads at most 256 UTF-16 units of a command and disconnects a
// player who sends more: the longest notice with the longest name on a
// Bukkit-family server still fits, in gray italics; a longer text loses the
// style first, then is not sent.
TEST(GateCommands, NoticesFitTheServersCommandLength) {
  const std::string unbound =
      "你还没有绑定 Telegram 哦, 5秒后你将会被踢出。请在群组中发送 /bind <你的 MC 用户名> 进行绑定。";
  const std::string longest(16, 'x');
  std::optional<std::string> cmd = mc::tellCommand("Paper", 4, longest, {kSteve, longest, false}, unbound);
  ASSERT_TRUE(cmd);
  EXPECT_LE(text::UTF16Length(*cmd), mc::kMaxCommandLength);
  EXPECT_NE(cmd->find(R"("italic":true)"), std::string::npos);

  const std::string longer = unbound + std::string(20, '!');
  cmd = mc::tellCommand("Paper", 4, longest, {kSteve, longest, false}, longer);
  ASSERT_TRUE(cmd);
  EXPECT_LE(text::UTF16Length(*cmd), mc::kMaxCommandLength);
  EXPECT_EQ(cmd->find("italic"), std::string::npos);

  EXPECT_FALSE(mc::tellCommand("Paper", 4, longest, {kSteve, longest, false}, std::string(200, '!')));
  EXPECT_FALSE(mc::tellCommand("vanilla", 0, longest, {kSteve, longest, false}, std::string(240, '!')));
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
