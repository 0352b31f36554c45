// The bot against the harness with the game's own rules on: command targets
// resolved as the game does (names, UUIDs, selectors), the spam counter, the
// order of chat timestamps, join lines that plugins change or hide, and NPC
// entries in the tab list.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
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

// Nothing the bot sent names a selector but the @s of "execute as", and the
// bot is still in its first session, never disconnected by a rule.
void expectCleanSession(Service& s) {
  for (const std::string& c : s.commands()) {
    for (size_t at = c.find(" @"); at != std::string::npos; at = c.find(" @", at + 1)) {
      EXPECT_EQ(c.substr(at, 4), at + 3 == c.size() ? " @s" : " @s ") << c;
    }
  }
  EXPECT_TRUE(events(s, "rule").empty()) << ::testing::PrintToString(events(s, "rule"));
  size_t botLogins = 0;
  for (auto& e : events(s, "login")) botLogins += e.value("username", "") == kBot;
  EXPECT_EQ(botLogins, 1u) << s.log();
}

// A 64-bit timestamp as the harness reports it: [high, low] 32-bit halves.
int64_t stamp(const json& halves) {
  if (halves.is_number()) return halves.get<int64_t>();
  return static_cast<int64_t>((static_cast<uint64_t>(halves[0].get<int64_t>()) << 32) |
                              static_cast<uint32_t>(halves[1].get<int64_t>()));
}

// Everything the bot said, chat lines and commands, in the order the server
// read them: [kind, text, timestamp].
struct Said {
  std::string name, text;
  int64_t at;
};
std::vector<Said> said(Service& s) {
  s.sent("", 0ms);
  std::vector<Said> out;
  for (auto& e : s.server().events()) {
    if (e.value("event", "") != "packet" || e.value("client", -1) != 0) continue;
    const std::string name = e.value("name", "");
    if (name == "chat_message") out.push_back({name, e["params"].value("message", ""), stamp(e["params"]["timestamp"])});
    if (name == "chat_command") out.push_back({name, e["params"].value("command", ""), stamp(e["params"]["timestamp"])});
  }
  return out;
}

std::vector<std::string> talkLines(int talks) {
  std::vector<std::string> lines;
  for (int t = 0; t < talks; ++t) {
    for (int l = 1; l <= 3; ++l) lines.push_back(fmt::format("ann: t{}l{}", t, l));
  }
  return lines;
}

std::vector<std::string> talkTexts(int talks) {
  std::vector<std::string> texts;
  for (int t = 0; t < talks; ++t) texts.push_back(fmt::format("/talk t{0}l1\nt{0}l2\nt{0}l3", t));
  return texts;
}

// Players named like selectors join a Paper server, where plugins took over
// "tell" and "kick": the bot names each by UUID through the namespaced
// vanilla "execute", so each is kicked alone, and the bound player and the
// bot stay.
TEST(GameRules, PlayersNamedLikeSelectorsAreKickedAlone) {
  Service s(Service::Proxy::Socks, {{"players", true}, {"brand", "Paper"}, {"pluginCommands", true}});
  startService(s);
  bindPlayer(s, 5, "Steve");
  GamePlayer steve(s.server().port(), "Steve");
  ASSERT_TRUE(steve.ok());
  ASSERT_FALSE(steve.message(std::string(kBot) + " whispers to you: 欢迎回来！").is_null())
      << ::testing::PrintToString(steve.texts()) << s.log();

  const std::vector<std::string> names = {"@a", "@e", "@s", "@p", "@r"};
  std::vector<std::unique_ptr<GamePlayer>> players;
  for (const auto& n : names) {
    players.push_back(std::make_unique<GamePlayer>(s.server().port(), n));
    ASSERT_TRUE(players.back()->ok());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    json kicked = players[i]->seen("kicked", 40s);
    ASSERT_FALSE(kicked.is_null()) << names[i] << ::testing::PrintToString(players[i]->texts()) << s.log();
    EXPECT_EQ(kicked.value("reason", ""), "Kicked by an operator") << names[i];
    EXPECT_FALSE(players[i]->message(std::string(kBot) + " whispers to you: " + kUnboundNotice, 0ms).is_null())
        << names[i] << ::testing::PrintToString(players[i]->texts());
  }
  EXPECT_TRUE(steve.seen("kicked", 0ms).is_null()) << "the bound player was kicked";

  // Every command named exactly one player, by UUID.
  std::multiset<std::string> kicked;
  for (const json& c : botCommands(s)) {
    const std::string cmd = c.value("command", "");
    EXPECT_EQ(cmd.rfind("minecraft:execute as ", 0), 0u) << cmd;
    EXPECT_TRUE(c["error"].is_null()) << c.dump();
    ASSERT_EQ(c["targets"].size(), 1u) << c.dump();
    if (cmd.ends_with(" run kick @s")) kicked.insert(c["targets"][0].get<std::string>());
  }
  EXPECT_EQ(kicked, std::multiset<std::string>(names.begin(), names.end()));
  expectCleanSession(s);
}

// Twenty three-line /talks in one batch while ten unbound players join: the
// lines reach the game in the group's order, the gate's commands go between
// them, and no timestamp goes back.
TEST(GameRules, ChatOrderHoldsWhilePlayersJoin) {
  Service s(Service::Proxy::Socks, {{"players", true}});
  startService(s);
  for (int i = 0; i < 10; ++i) {
    s.server().send({{"cmd", "entry"}, {"uuid", uuidOf(100 + i)}, {"name", fmt::format("Walker{}", i)},
                     {"joinLine", true}});
  }
  s.sayMany(11, "ann", talkTexts(20));
  const std::vector<std::string> want = talkLines(20);
  std::vector<Said> all;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const Said& x : (all = said(s))) {
      if (x.name == "chat_message") out.push_back(x.text);
    }
    return out;
  };
  ASSERT_TRUE(tgpeers::WaitFor([&] { return lines().size() >= want.size(); }, 30s)) << ::testing::PrintToString(lines());
  EXPECT_EQ(lines(), want);
  // Each walker is told and kicked once, by UUID.
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    size_t kicks = 0;
    for (const json& c : botCommands(s)) kicks += c.value("command", "").ends_with(" run kick @s");
    return kicks >= 10;
  }, 30s)) << ::testing::PrintToString(s.commands());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.count(tellCmd(uuidOf(100 + i), kUnboundNotice)), 1u) << i;
    EXPECT_EQ(s.count(kickCmd(uuidOf(100 + i))), 1u) << i;
  }
  all = said(s);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].at, all[i - 1].at) << all[i].text;
  expectCleanSession(s);
}

// A bot that is no operator: /talk lines are paced so that the server never
// kicks it for spam, what would wait too long is not sent and the group is
// told; the bot says once that it cannot kick, and never tries.
TEST(GameRules, NonOperatorIsPacedAndNeverKicks) {
  Service s(Service::Proxy::Socks, {{"players", true}, {"opLevel", 0}, {"tps", 15}});
  startService(s);
  const std::string noKick = "机器人没有踢人权限（需要管理员 3 级），无法踢出未绑定的玩家";
  ASSERT_TRUE(s.posted(noKick, 20s)) << ::testing::PrintToString(s.posts());

  s.sayMany(11, "ann", talkTexts(15));
  const std::vector<std::string> want = talkLines(15);
  const std::string prefix = "发送太快，有 ", suffix = " 行未发送";
  auto unsent = [&] {
    size_t n = 0;
    for (const auto& p : s.posts()) {
      if (p.rfind(prefix, 0) == 0 && p.ends_with(suffix)) {
        n += std::stoul(p.substr(prefix.size(), p.size() - prefix.size() - suffix.size()));
      }
    }
    return n;
  };
  auto lines = [&] {
    std::vector<std::string> out;
    for (const Said& x : said(s)) {
      if (x.name == "chat_message") out.push_back(x.text);
    }
    return out;
  };
  // The accepted lines trickle out for about 30 s.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return unsent() > 0 && lines().size() + unsent() >= want.size(); }, 60s))
      << ::testing::PrintToString(lines()) << ::testing::PrintToString(s.posts());
  std::vector<std::string> got = lines();
  EXPECT_EQ(got.size() + unsent(), want.size());
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + std::min(got.size(), want.size())));
  EXPECT_GE(got.size(), 20u);

  // An unbound player is told, but not kicked.
  GamePlayer carl(s.server().port(), "Carl");
  ASSERT_TRUE(carl.ok());
  ASSERT_FALSE(carl.message(std::string(kBot) + " whispers to you: " + kUnboundNotice, 30s).is_null())
      << ::testing::PrintToString(carl.texts()) << s.log();
  s.idleUntil(std::chrono::steady_clock::now() + 6s);
  EXPECT_TRUE(carl.seen("kicked", 0ms).is_null());
  for (const std::string& c : s.commands()) EXPECT_THAT(c, Not(HasSubstr("kick"))) << c;
  const auto posts = s.posts();
  EXPECT_EQ(std::count(posts.begin(), posts.end(), noKick), 1);
  EXPECT_THAT(s.log(), HasSubstr("level=warning"));
  expectCleanSession(s);
}

// Joins that the server announces with a plugin's own line, or not at all,
// are gated from the tab list, once each; NPCs and unlisted entries never are.
TEST(GameRules, TabListJoinsAreGatedOnce) {
  Service s(Service::Proxy::Socks, {{"players", true}, {"joinLine", "custom"}});
  startService(s);
  const std::string npc = "00000000-0000-2000-8000-00000000000a";
  const std::string hidden = uuidOf(11);
  s.server().send({{"cmd", "entry"}, {"uuid", npc}, {"name", "Guard"}, {"listed", true}});
  s.server().send({{"cmd", "entry"}, {"uuid", hidden}, {"name", "Hidden"}, {"listed", false}});

  auto gatedOnce = [&](const std::string& name) {
    GamePlayer p(s.server().port(), name);
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.message(std::string(kBot) + " whispers to you: " + kUnboundNotice, 30s).is_null())
        << name << ::testing::PrintToString(p.texts()) << s.log();
    ASSERT_FALSE(p.seen("kicked", 20s).is_null()) << name;
    const std::string uuid = s.loginUUID(name);
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(s.count(tellCmd(uuid, kUnboundNotice)), 1u) << name;
    EXPECT_EQ(s.count(kickCmd(uuid)), 1u) << name;
  };
  gatedOnce("Carl");
  EXPECT_TRUE(s.posted("» Carl has arrived"));
  s.server().send({{"cmd", "options"}, {"options", {{"joinLine", "none"}}}});
  gatedOnce("Dave");

  for (const std::string& c : s.commands()) {
    EXPECT_THAT(c, Not(HasSubstr(npc))) << c;
    EXPECT_THAT(c, Not(HasSubstr(hidden))) << c;
  }
  expectCleanSession(s);
}

}  // namespace
