// The craftgram binary as it runs in production: its variables, the real
// 1.20.1 server, the local Bot API reached only through a real proxy, and a
// real SQLite file.
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Game to group and group to game, through tinyproxy.
TEST(ServiceE2E, RelaysBothWaysAndAnswersCommands) {
  Service s(Service::Proxy::Http);
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();
  s.listPlayers({{1, kBot}, {2, "Steve"}, {3, "Alex"}});
  // Entries that are no players to look at: a plugin's NPC (UUID version 2),
  // a hidden entry and a nameless placeholder. The lines below come after
  // them on the same connection, so they are in the list by /list.
  json others = json::array();
  for (auto [id, name, listed] : {std::tuple{"00000000-0000-2000-8000-000000000063", "Shopkeeper", 1},
                                  std::tuple{"00000000-0000-4000-8000-000000000064", "Vanished", 0},
                                  std::tuple{"00000000-0000-4000-8000-000000000065", "", 1}}) {
    others.push_back({{"uuid", id}, {"player", {{"name", name}, {"properties", json::array()}}}, {"listed", listed}});
  }
  s.write("player_info", {{"action", {{"add_player", true}, {"update_listed", true}}}, {"data", others}});

  // A red server notice, a player line and a disguised line: plain text.
  s.system({{"text", "Server restarts soon"}, {"color", "red"}, {"bold", true}});
  s.playerLine(2, "Steve", "hello there");
  s.write("profileless_chat", {{"message", json{{"text", "psst"}}.dump()}, {"type", 0},
                               {"name", json{{"text", "Herobrine"}, {"color", "gold"}}.dump()}});
  EXPECT_TRUE(s.posted("Server restarts soon"));
  EXPECT_TRUE(s.posted("<Steve> hello there"));
  EXPECT_TRUE(s.posted("<Herobrine> psst"));
  // The log keeps the coloured rendering.
  EXPECT_THAT(s.log(), HasSubstr("System: \x1b["));

  // /talk reaches the game as the bot's chat line; its echo is not posted.
  s.say(7, "alice", "/talk good evening");
  std::vector<json> lines;
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !(lines = s.sent("chat_message")).empty(); }, 10s)) << s.log();
  EXPECT_EQ(lines[0]["message"], "alice: good evening");
  s.playerLine(1, kBot, "alice: good evening");
  s.playerLine(2, "Steve", "after the echo");
  EXPECT_TRUE(s.posted("<Steve> after the echo"));
  for (const auto& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("good evening")));

  // /list answers with the players of the tab list, not the other entries.
  s.say(7, "alice", "/list");
  std::multiset<std::string> listed;
  EXPECT_TRUE(tgpeers::WaitFor([&] {
    for (auto& p : s.posts()) {
      if (p.rfind("当前在线玩家：\n", 0) != 0) continue;
      std::istringstream in(p.substr(std::string("当前在线玩家：\n").size()));
      listed.clear();
      for (std::string line; std::getline(in, line);) listed.insert(line);
      return true;
    }
    return false;
  })) << ::testing::PrintToString(s.posts());
  EXPECT_EQ(listed, (std::multiset<std::string>{"Alex", "Steve", kBot}));

  // /bind, /unbind and a rebind land in the database.
  s.say(7, "alice", "/bind Steve");
  EXPECT_TRUE(s.posted("绑定成功，你的MCID是Steve"));
  s.say(7, "alice", "/unbind");
  EXPECT_TRUE(s.posted("解绑成功"));
  s.say(7, "alice", "/bind Alex");
  EXPECT_TRUE(s.posted("绑定成功，你的MCID是Alex"));
  EXPECT_EQ(s.rows(), (std::vector<std::string>{"7 Steve deleted 1", "7 Alex live 1"}));

  for (const auto& p : s.posts()) EXPECT_EQ(p.find('\x1b'), std::string::npos) << p;
  EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
}

// The gate by binding status, then the periodic kick sparing the bound.
TEST(ServiceE2E, JoinGateAndKickRun) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  auto login = std::chrono::steady_clock::now();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; })) << s.log();
  // Bindings: Alice bound, Bob banned, Carl never bound.
  s.sql("insert into users (created_at, updated_at, tg_id, mc_name, status) values "
        "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 1, 'Alice', 1), "
        "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 2, 'Bob', 2)");
  // Commands name players by the UUID of their tab-list entry.
  const std::string bot = s.loginUUID(kBot), alice = uuidOf(2), bob = uuidOf(3), carl = uuidOf(4);
  ASSERT_FALSE(bot.empty());
  s.listPlayers({{bot, kBot}, {alice, "Alice"}, {bob, "Bob"}, {carl, "Carl"}});
  auto joined = std::chrono::steady_clock::now();
  for (const char* name : {"Alice", "Bob", "Carl"}) s.joined(name);

  EXPECT_TRUE(s.posted("Alice joined the game"));
  EXPECT_TRUE(s.commanded(tellCmd(alice, "欢迎回来！")));
  EXPECT_TRUE(s.commanded(tellCmd(bob, "你已被封禁，如有疑问请联系管理员。")));
  EXPECT_TRUE(s.commanded(tellCmd(carl, kUnboundNotice)));
  auto told = std::chrono::steady_clock::now();
  EXPECT_GE(told - joined, 2900ms);
  EXPECT_TRUE(s.commanded(kickCmd(carl)));
  EXPECT_TRUE(s.commanded(kickCmd(bob)));
  EXPECT_GE(std::chrono::steady_clock::now() - joined, 7900ms);
  EXPECT_THAT(s.log(), HasSubstr("get user name error: record not found"));

  // The kick run one minute after the game start: the unbound and the banned
  // go again, the bound player and the bot stay.
  size_t carlKicks = s.count(kickCmd(carl)), bobKicks = s.count(kickCmd(bob));
  s.idleUntil(login + 59s);
  EXPECT_EQ(s.count(kickCmd(carl)), carlKicks) << "a kick run before the minute";
  EXPECT_TRUE(s.commanded(kickCmd(carl), carlKicks + 1, 15s));
  EXPECT_TRUE(s.commanded(kickCmd(bob), bobKicks + 1, 15s));
  EXPECT_EQ(s.count(kickCmd(alice)), 0u);
  EXPECT_EQ(s.count(kickCmd(bot)), 0u);
  for (const std::string& c : s.commands()) EXPECT_THAT(c, Not(HasSubstr("Carl"))) << c;
  EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
}

// Another connection holds the database locked while a player joins: the
// gate's lookup waits for the store, /talk lines do not wait for it, and the
// gate still decides once the lock is gone.
TEST(ServiceE2E, ALockedDatabaseHoldsUpNoChatLine) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; })) << s.log();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(s.db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);

  const std::string carl = uuidOf(4);
  s.listPlayers({{carl, "Carl"}});
  s.joined("Carl");
  // The gate looks Carl up three seconds after his join; the store keeps it
  // waiting (up to its 5 s busy wait) while a /talk comes.
  s.idleUntil(std::chrono::steady_clock::now() + 3500ms);
  s.say(7, "alice", "/talk still here");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !s.sent("chat_message").empty(); }, 15s)) << s.log();
  EXPECT_EQ(s.sent("chat_message")[0]["message"], "alice: still here");
  // Released before the store gave up: the waiting lookup goes through.
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_TRUE(s.commanded(tellCmd(carl, kUnboundNotice))) << s.log();
  EXPECT_THAT(s.log(), Not(HasSubstr("database is locked")));
}

// A session ended by the server is posted and followed by the next login
// (5 s after the previous one began); three logins leave one kick job.
TEST(ServiceE2E, EndedSessionsArePostedAndOneKickJobRemains) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  for (size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; })) << s.log();
    s.server().send({{"cmd", "end"}, {"reason", "Server closed"}});
    EXPECT_TRUE(s.loggedIn(n, 10s)) << s.log();
  }
  auto third = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.posted("致命错误：handle packet ClientboundDisconnect error: disconnect: Server closed")) << ::testing::PrintToString(s.posts());
  EXPECT_THAT(s.log(), HasSubstr("Disconnected: Server closed"));
  s.listPlayers({{s.loginUUID(kBot), kBot}, {uuidOf(9), "Dave"}});
  // One job: one run at the minute (the immediate run found an empty list).
  // A job for each game start would also run a minute after the third.
  const std::string kickDave = kickCmd(uuidOf(9));
  EXPECT_TRUE(s.commanded(kickDave, 1, 75s)) << ::testing::PrintToString(s.commands());
  s.idleUntil(third + 64s);
  EXPECT_EQ(s.count(kickDave), 1u) << ::testing::PrintToString(s.commands());
}

// Without a working proxy nothing reaches the Bot API: getMe fails and the
// process ends with status 2, the token masked.
TEST(ServiceE2E, StoppedProxyEndsWithStatus2) {
  for (auto kind : {Service::Proxy::Http, Service::Proxy::Socks}) {
    Service s(kind);
    ASSERT_TRUE(s.server().ok()) << s.server().error();
    // The proxy goes away before the service starts.
    s.stopProxy();
    s.start();
    EXPECT_EQ(s.wait(), 2) << s.log();
    EXPECT_TRUE(tgpeers::Requests(s.botapi.port()).empty());
    EXPECT_THAT(s.log(), HasSubstr("/bot<BOT_TOKEN>/getMe"));
    EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
  }
}

// A game server that cannot be joined ends the process with status 1.
TEST(ServiceE2E, FailedJoinEndsWithStatus1) {
  Service s(Service::Proxy::Socks, {{"kickOnLogin", "Not whitelisted"}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  EXPECT_EQ(s.wait(), 1) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("Not whitelisted"));
}

}  // namespace
