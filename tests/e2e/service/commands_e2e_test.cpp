// The bot's commands against a server that reads them as the game's own
// parser does, the tab list at the bot's login in the orders real servers
// send it, and a proxy moving the bot to another server in the middle of
// chat.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service/service_fixture.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The commands naming this UUID, as the bot sent them; only the notices
// with `tellsOnly`.
size_t commandsNaming(Service& s, const std::string& uuid, bool tellsOnly = false) {
  size_t n = 0;
  for (const std::string& c : s.commands()) {
    n += c.find(uuid) != std::string::npos && (!tellsOnly || c.find(" run tellraw @s ") != std::string::npos);
  }
  return n;
}

// The server refused none of the bot's commands, nothing of a refusal reached
// the group, no rule disconnected the bot, and it logged in once.
void expectCleanSession(Service& s) {
  for (const json& c : botCommands(s)) EXPECT_TRUE(c["error"].is_null()) << c.dump();
  for (const std::string& p : s.posts()) {
    EXPECT_THAT(p, Not(HasSubstr("<--[HERE]"))) << p;
    EXPECT_THAT(p, Not(HasSubstr("Only players may be affected"))) << p;
    EXPECT_THAT(p, Not(HasSubstr("致命错误"))) << p;
  }
  EXPECT_TRUE(events(s, "rule").empty()) << ::testing::PrintToString(events(s, "rule"));
  EXPECT_TRUE(events(s, "chat_violation").empty()) << ::testing::PrintToString(events(s, "chat_violation"));
  size_t botLogins = 0;
  for (auto& e : events(s, "login")) botLogins += e.value("username", "") == kBot;
  EXPECT_EQ(botLogins, 1u) << s.log();
}

const std::string kWelcome = "欢迎回来！";
std::string whisper(const std::string& text) { return std::string(kBot) + " whispers to you: " + text; }

// Unbound players (one called "@a", one the case twin of a bound player) are
// told and removed, the bound ones welcomed and left alone. The twins join in
// the order in which a name would reach the wrong one: vanilla takes the
// first to join (PlayerList.getPlayerByName), the Bukkit family the last.
struct TwinCase {
  const char* brand;
  std::vector<std::string> joinOrder;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.brand; }

class GateCommands : public ::testing::TestWithParam<TwinCase> {};

TEST_P(GateCommands, ReachExactlyTheirPlayer) {
  const TwinCase& c = GetParam();
  Service s(Service::Proxy::Socks, {{"players", true}, {"brand", c.brand}});
  startService(s);
  bindPlayer(s, 5, "Steve");
  bindPlayer(s, 6, "Alice");
  const std::set<std::string> bound = {"Steve", "Alice"};

  std::vector<std::unique_ptr<GamePlayer>> players;
  for (const std::string& name : c.joinOrder) {
    players.push_back(std::make_unique<GamePlayer>(s.server().port(), name));
    ASSERT_TRUE(players.back()->ok()) << name;
    // One after the other, so that the join order is the one given.
    ASSERT_FALSE(players.back()->seen("spawn", 30s).is_null()) << name;
  }
  for (size_t i = 0; i < players.size(); ++i) {
    const std::string& name = c.joinOrder[i];
    GamePlayer& p = *players[i];
    if (bound.contains(name)) {
      ASSERT_FALSE(p.message(whisper(kWelcome), 30s).is_null()) << name << ::testing::PrintToString(p.texts());
      continue;
    }
    ASSERT_FALSE(p.message(whisper(kUnboundNotice), 30s).is_null()) << name << ::testing::PrintToString(p.texts());
    json kicked = p.seen("kicked", 20s);
    ASSERT_FALSE(kicked.is_null()) << name << s.log();
    EXPECT_EQ(kicked.value("reason", ""), "Kicked by an operator") << name;
  }
  // Every kick has come (the unbound were kicked 5 s after their notices);
  // the bound players are still there, and heard nothing else.
  for (size_t i = 0; i < players.size(); ++i) {
    const std::string& name = c.joinOrder[i];
    if (!bound.contains(name)) continue;
    EXPECT_TRUE(players[i]->seen("kicked", 0ms).is_null()) << name << " was kicked";
    EXPECT_TRUE(players[i]->message(whisper(kUnboundNotice), 0ms).is_null()) << name << " was told to bind";
  }
  // Each command reached one player, the one it was meant for.
  std::multiset<std::string> kicked, told;
  for (const json& cmd : botCommands(s)) {
    ASSERT_EQ(cmd["targets"].size(), 1u) << cmd.dump();
    const std::string target = cmd["targets"][0].get<std::string>();
    const std::string text = cmd.value("command", "");
    (text.ends_with(" run kick @s") ? kicked : told).insert(target);
  }
  EXPECT_EQ(kicked, (std::multiset<std::string>{"steve", "Carl", "@a"}));
  EXPECT_EQ(told, (std::multiset<std::string>{"Steve", "steve", "Carl", "Alice", "@a"}));
  expectCleanSession(s);
}

INSTANTIATE_TEST_SUITE_P(Brands, GateCommands,
                         ::testing::Values(TwinCase{"vanilla", {"Steve", "steve", "Carl", "Alice", "@a"}},
                                           TwinCase{"Paper", {"Carl", "steve", "@a", "Steve", "Alice"}}),
                         [](const auto& info) { return std::string(info.param.brand); });

// Four players are on the server when the bot logs in: whatever order the
// server sends the tab list in, none of them is a join, so none is told
// anything (the kick run may remove them: they are not bound), and a player
// who joins later (told by the tab list alone) is gated.
class JoinOrders : public ::testing::TestWithParam<const char*> {};

TEST_P(JoinOrders, AlreadyOnlineAreNotGated) {
  Service s(Service::Proxy::Socks, {{"players", true}, {"tabListOrder", GetParam()}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  const std::vector<std::string> names = {"Ann", "Ben", "Cid", "Dot"};
  std::vector<std::unique_ptr<GamePlayer>> online;
  for (const std::string& n : names) {
    online.push_back(std::make_unique<GamePlayer>(s.server().port(), n));
    ASSERT_TRUE(online.back()->ok()) << n;
  }
  for (auto& p : online) ASSERT_FALSE(p->seen("spawn", 30s).is_null());
  startService(s);

  const std::string late = uuidOf(31);
  s.server().send({{"cmd", "entry"}, {"uuid", late}, {"name", "Late"}});
  ASSERT_TRUE(s.commanded(tellCmd(late, kUnboundNotice), 1, 20s)) << ::testing::PrintToString(s.commands()) << s.log();
  ASSERT_TRUE(s.commanded(kickCmd(late), 1, 20s)) << ::testing::PrintToString(s.commands());
  // The gates of the login's list would have run before the later joiner's.
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(commandsNaming(s, s.loginUUID(names[i]), true), 0u) << names[i] << ::testing::PrintToString(s.commands());
    EXPECT_TRUE(online[i]->message(whisper(kUnboundNotice), 0ms).is_null()) << names[i];
  }
  expectCleanSession(s);
}

INSTANTIATE_TEST_SUITE_P(Servers, JoinOrders, ::testing::Values("vanilla", "paper", "spigot"));

// Signed lines of the one signed player, posted to the group as "<Sage> ...".
std::vector<std::string> sageLines(Service& s, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& post : s.posts()) {
    std::istringstream in(post);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("<Sage> " + prefix, 0) == 0) out.push_back(line.substr(7));
    }
  }
  return out;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A proxy moves the bot to another server in the middle of signed chat. The
// new server starts its chat bookkeeping afresh, so a bot that went on with
// the old offsets would be disconnected; its players were there before the
// bot and are no joins; a later one is. Nothing of it reaches the group.
TEST(ProxySwitch, MidChatIsANewWorld) {
  Service s(Service::Proxy::Socks, {{"players", true}, {"signedChat", true}});
  startService(s);
  bindPlayer(s, 5, "Kept");
  bindPlayer(s, 6, "Gone");
  const std::string gone = uuidOf(40), kept = uuidOf(41), free = uuidOf(42), late = uuidOf(43);
  // A player of the old server, welcomed there.
  s.server().send({{"cmd", "entry"}, {"uuid", gone}, {"name", "Gone"}});
  ASSERT_TRUE(s.commanded(tellCmd(gone, kWelcome), 1, 20s)) << ::testing::PrintToString(s.commands());

  s.server().send({{"cmd", "signed_chat"}, {"text", "before {i}"}, {"count", 40}, {"perSecond", 100}});
  s.say(7, "ann", "/talk one");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return sageLines(s, "before ").size() >= 40; }, 20s)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.sent("chat_message").size() >= 1; }, 20s)) << s.log();

  s.server().send({{"cmd", "switch"},
                   {"client", 0},
                   {"entries", json::array({{{"uuid", kept}, {"name", "Kept"}}, {{"uuid", free}, {"name", "Free"}}})}});
  s.server().send({{"cmd", "signed_chat"}, {"text", "after {i}"}, {"count", 40}, {"perSecond", 100}});
  // The bot sends its client settings and brand again, as the game's client
  // does at a login; from then on it reports what it saw on the new server.
  // (A line that left before it read the new login would carry the old
  // server's offsets, for the real game's client as much as for the bot.)
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.sent("settings").size() >= 2; }, 10s)) << s.log();
  EXPECT_EQ(s.sent("custom_payload").size(), 2u);
  s.say(7, "ann", "/talk two");
  s.server().send({{"cmd", "entry"}, {"uuid", late}, {"name", "Late"}});

  ASSERT_TRUE(tgpeers::WaitFor([&] { return sageLines(s, "after ").size() >= 40; }, 20s))
      << ::testing::PrintToString(events(s, "chat_violation")) << s.log();
  EXPECT_EQ(sageLines(s, "before "), numbered("before ", 40));
  EXPECT_EQ(sageLines(s, "after "), numbered("after ", 40));
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.sent("chat_message").size() >= 2; }, 20s)) << s.log();
  EXPECT_EQ(s.sent("chat_message").back().value("message", ""), "ann: two");

  // The later joiner is gated; those on the new server before the bot are not.
  ASSERT_TRUE(s.commanded(tellCmd(late, kUnboundNotice), 1, 20s)) << ::testing::PrintToString(s.commands());
  ASSERT_TRUE(s.commanded(kickCmd(late), 1, 20s)) << ::testing::PrintToString(s.commands());
  EXPECT_EQ(commandsNaming(s, kept), 0u) << ::testing::PrintToString(s.commands());
  EXPECT_EQ(commandsNaming(s, free), 0u) << ::testing::PrintToString(s.commands());

  // /list shows the new server's players only (the later one is gone).
  ASSERT_TRUE(s.posted("Late left the game", 20s)) << ::testing::PrintToString(s.posts());
  s.say(7, "ann", "/list");
  std::vector<std::string> list = s.linesStartingWith("当前在线玩家：", 20s);
  ASSERT_FALSE(list.empty()) << ::testing::PrintToString(s.posts());
  std::string answer;
  for (const std::string& p : s.posts()) {
    if (p.rfind("当前在线玩家：", 0) == 0) answer = p;
  }
  EXPECT_THAT(answer, HasSubstr("Kept"));
  EXPECT_THAT(answer, HasSubstr("Free"));
  EXPECT_THAT(answer, HasSubstr(kBot));
  EXPECT_THAT(answer, Not(HasSubstr("Gone")));
  // Nothing was posted for the switch itself: only /list names the new
  // server's players.
  for (const std::string& p : s.posts()) {
    if (p.rfind("当前在线玩家：", 0) != 0) {
      EXPECT_THAT(p, Not(HasSubstr("Kept"))) << p;
    }
  }
  expectCleanSession(s);
}

}  // namespace
