// The craftgram binary with a real second player: a mineflayer client joins
// the harness in its players mode, which announces joins and departures,
// relays chat and carries out the bot's tell and kick commands as the game does.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_peer.h"
#include "e2e/service/service_fixture.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const json kPlayers = {{"players", true}};

using Player = GamePlayer;

// Answers to /list in the group, oldest first.
std::vector<std::string> listAnswers(Service& s) {
  std::vector<std::string> out;
  for (auto& p : s.posts()) {
    if (p.rfind("当前在线玩家：\n", 0) == 0) out.push_back(p);
  }
  return out;
}

// Sends /list and returns the answer it brings (empty when none comes).
std::string askList(Service& s) {
  size_t before = listAnswers(s).size();
  s.say(7, "alice", "/list");
  std::vector<std::string> answers;
  if (!tgpeers::WaitFor([&] { return (answers = listAnswers(s)).size() > before; }, 15s)) return {};
  return answers.back();
}

// An unbound player hears the bind notice from the bot, then is kicked; the
// bot itself stays in the game.
TEST(PlayerE2E, UnboundPlayerIsToldToBindAndKicked) {
  Service s(Service::Proxy::Socks, kPlayers);
  startService(s);

  Player carl(s.server().port(), "Carl");
  ASSERT_TRUE(carl.ok());
  ASSERT_FALSE(carl.seen("spawn").is_null()) << ::testing::PrintToString(carl.texts());
  EXPECT_TRUE(s.posted("Carl joined the game", 20s)) << ::testing::PrintToString(s.posts());

  json notice = carl.message(std::string(kBot) + " whispers to you: " + kUnboundNotice);
  ASSERT_FALSE(notice.is_null()) << ::testing::PrintToString(carl.texts()) << s.log();
  json kicked = carl.seen("kicked");
  ASSERT_FALSE(kicked.is_null()) << ::testing::PrintToString(carl.texts()) << s.log();
  EXPECT_EQ(kicked.value("reason", ""), "Kicked by an operator");
  EXPECT_TRUE(kicked.value("loggedIn", false));
  EXPECT_LT(carl.position(notice), carl.position(kicked));
  EXPECT_FALSE(carl.seen("end").is_null());
  EXPECT_THAT(s.log(), HasSubstr("get user name error: record not found"));

  // The departure reaches the group; the bot was neither kicked nor logged in again.
  EXPECT_TRUE(s.posted("Carl left the game", 20s)) << ::testing::PrintToString(s.posts());
  s.sent("", 1s);
  int botLogins = 0;
  for (auto& e : s.server().events()) {
    if (e.value("event", "") == "login") botLogins += e.value("username", "") == kBot;
    if (e.value("event", "") == "end") {
      EXPECT_NE(e.value("client", -1), 0) << e.dump();
    }
  }
  EXPECT_EQ(botLogins, 1);
  EXPECT_THAT(askList(s), Not(HasSubstr("Carl")));
}

// A bound player is welcomed, chats with the group both ways and is listed
// by /list until they leave.
TEST(PlayerE2E, BoundPlayerIsWelcomedChatsAndIsListed) {
  Service s(Service::Proxy::Socks, kPlayers);
  startService(s);
  s.sql("insert into users (created_at, updated_at, tg_id, mc_name, status) values "
        "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 5, 'Steve', 1)");

  Player steve(s.server().port(), "Steve");
  ASSERT_TRUE(steve.ok());
  ASSERT_FALSE(steve.seen("spawn").is_null()) << ::testing::PrintToString(steve.texts());
  EXPECT_TRUE(s.posted("Steve joined the game", 20s)) << ::testing::PrintToString(s.posts());
  EXPECT_FALSE(steve.message(std::string(kBot) + " whispers to you: 欢迎回来！").is_null())
      << ::testing::PrintToString(steve.texts()) << s.log();

  // The player's line reaches the group as the game renders it.
  steve.chat("hello from the game");
  EXPECT_TRUE(s.posted("<Steve> hello from the game", 20s)) << ::testing::PrintToString(s.posts()) << s.log();

  // A /talk line reaches the player; its echo to the bot is not posted back.
  s.say(7, "alice", "/talk good evening");
  EXPECT_FALSE(steve.message(std::string("<") + kBot + "> alice: good evening").is_null())
      << ::testing::PrintToString(steve.texts());

  std::string list = askList(s);
  EXPECT_THAT(list, HasSubstr("\nSteve\n"));
  EXPECT_THAT(list, HasSubstr(std::string("\n") + kBot + "\n"));

  steve.quit();
  EXPECT_FALSE(steve.seen("end").is_null());
  EXPECT_TRUE(s.posted("Steve left the game", 20s)) << ::testing::PrintToString(s.posts());
  list = askList(s);
  EXPECT_THAT(list, Not(HasSubstr("Steve")));
  EXPECT_THAT(list, HasSubstr(std::string("\n") + kBot + "\n"));

  EXPECT_TRUE(steve.seen("kicked", 0ms).is_null()) << "a bound player was kicked";
  for (const auto& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("good evening")));
  EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
}

}  // namespace
