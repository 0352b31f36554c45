// Group input and server behaviour that must not turn the bridge against
// itself, against the harness acting like a Paper server with rank and chat
// plugins: the bot hears its own join line, names carry a rank prefix (the
// plain name only in "insertion"), chat comes back as plugin system lines,
// and the game's checks on chat lines disconnect whoever breaks them. One
// service, one bound player (Steve) for the whole suite.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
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

const std::string kPrefix = "[VIP] ";
const std::string kBotShown = kPrefix + kBot;
// How a chat line of the bot reaches the players through the chat plugin.
std::string botLine(const std::string& text) { return "[Member] " + kBotShown + " » " + text; }

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

json user(int64_t id, const std::string& userName) {
  return {{"id", id}, {"is_bot", false}, {"first_name", userName}, {"username", userName}};
}

class Guard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new Service(Service::Proxy::Socks,
                    {{"players", true}, {"ownJoinLine", true}, {"namePrefix", kPrefix}, {"chatPlugin", true}});
    ASSERT_TRUE(s->server().ok()) << s->server().error();
    s->start();
    ASSERT_TRUE(s->loggedIn(1)) << s->log();
    ASSERT_TRUE(tgpeers::WaitFor([] { return s->log().find("Game start") != std::string::npos; }, 20s)) << s->log();
    s->sql("insert into users (created_at, updated_at, tg_id, mc_name, status) values "
           "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 5, 'Steve', 1)");
    steve = new GamePlayer(s->server().port(), "Steve");
    ASSERT_TRUE(steve->ok());
    ASSERT_FALSE(steve->seen("spawn").is_null()) << ::testing::PrintToString(steve->texts());
    // The decorated join line named Steve through its insertion: he is welcomed
    // (by the game's whisper line, which names the bot as it is called).
    ASSERT_FALSE(steve->message(std::string(kBot) + " whispers to you: 欢迎回来！").is_null())
        << ::testing::PrintToString(steve->texts()) << s->log() << serverErrors();
  }
  static void TearDownTestSuite() {
    delete steve;
    delete s;
  }

  // What went wrong in the harness, for failure messages.
  static std::string serverErrors() {
    s->sent("", 0ms);
    std::string out;
    for (auto& e : s->server().events()) {
      if (e.value("event", "") == "error" || e.value("name", "") == "chat_command") out += e.dump() + "\n";
    }
    return out;
  }

  // Every group post and answer so far.
  static std::vector<std::string> posts() { return s->posts(); }
  // Waits for `n` more posts than `before` and returns the new ones.
  static std::vector<std::string> postsAfter(size_t before, size_t n) {
    std::vector<std::string> all;
    tgpeers::WaitFor([&] { return (all = posts()).size() >= before + n; }, 20s);
    return std::vector<std::string>(all.begin() + std::min(before, all.size()), all.end());
  }
  // The bot is still the one session it started with.
  static void expectBotNeverLeft() {
    int botClient = -1, botLogins = 0;
    for (auto& e : s->server().events()) {
      if (e.value("event", "") == "login" && e.value("username", "") == kBot) {
        ++botLogins;
        botClient = e.value("client", -1);
      }
    }
    EXPECT_EQ(botLogins, 1);
    for (auto& e : s->server().events()) {
      if (e.value("event", "") == "end") {
        EXPECT_NE(e.value("client", -2), botClient) << e.dump();
      }
    }
    EXPECT_THAT(s->log(), Not(HasSubstr("Disconnected")));
  }

  static inline Service* s;
  static inline GamePlayer* steve;
};

// The bot hears its own join line and every name is decorated: the gate
// acts on the right players and never on the bot, and the server's answers
// to the bot's tell and kick stay out of the group.
TEST_F(Guard, JoinLinesGateTheRightPlayerAndNeverTheBot) {
  EXPECT_TRUE(s->commanded(tellCmd(s->loginUUID("Steve"), "欢迎回来！")));
  GamePlayer carl(s->server().port(), "Carl");
  ASSERT_TRUE(carl.ok());
  json notice = carl.message(std::string(kBot) + " whispers to you: " + kUnboundNotice);
  ASSERT_FALSE(notice.is_null()) << ::testing::PrintToString(carl.texts()) << s->log();
  json kicked = carl.seen("kicked");
  ASSERT_FALSE(kicked.is_null()) << ::testing::PrintToString(carl.texts());
  EXPECT_EQ(kicked.value("reason", ""), "Kicked by an operator");
  EXPECT_TRUE(s->posted(kPrefix + "Carl joined the game"));
  // The departure comes after the kick confirmation: once it is posted, the
  // confirmation would have been too.
  ASSERT_TRUE(s->posted(kPrefix + "Carl left the game", 20s)) << ::testing::PrintToString(posts());

  for (const auto& p : posts()) {
    EXPECT_THAT(p, Not(HasSubstr("You whisper to"))) << "whisper echo posted";
    EXPECT_THAT(p, Not(HasSubstr("Kicked "))) << "kick confirmation posted";
  }
  // The server did send the confirmation to the bot; the plain log keeps it.
  EXPECT_THAT(s->log(), HasSubstr("Kicked "));
  // Its own join line was heard, yet no lookup, tell or kick named the bot.
  EXPECT_TRUE(s->posted(kBotShown + " joined the game"));
  EXPECT_THAT(s->log(), Not(HasSubstr(std::string("player=") + kBot)));
  for (const auto& c : s->commands()) {
    EXPECT_THAT(c, Not(HasSubstr(s->loginUUID(kBot)))) << c;
    EXPECT_THAT(c, Not(HasSubstr("[VIP]"))) << c;
  }
  EXPECT_EQ(s->count(kickCmd(s->loginUUID("Carl"))), 1u);
  EXPECT_EQ(s->count(kickCmd(s->loginUUID("Steve"))), 0u);
  expectBotNeverLeft();
}

// No /talk text gets the bot kicked: every line the players see is clean,
// split where it must be, in order, and none of the plugin echoes comes back
// to the group; a player's own line still does.
TEST_F(Guard, TalkTextNeverGetsTheBotKicked) {
  const std::string cjk200 = rep("你", 200);  // 600 bytes: lines of 83, 83 and 34 characters
  struct Case {
    std::string text;
    std::vector<std::string> seen;  // what Steve sees, in order
  } cases[] = {
      {"two\nlines", {"ann: two", "ann: lines"}},
      {"tab\there §4red\x7f esc\x1b[0m nul" + std::string(1, '\0') + "!", {"ann: tab here 4red esc[0m nul!"}},
      {"\r\n\n  \nonly this\r\n", {"ann: only this"}},
      {cjk200, {"ann: " + rep("你", 83), "ann: " + rep("你", 83), "ann: " + rep("你", 34)}},
      {rep("word ", 60), {"ann: " + rep("word ", 50).substr(0, 249), "ann: " + rep("word ", 10).substr(0, 49)}},
  };
  size_t before = posts().size();
  for (const auto& c : cases) {
    s->say(11, "ann", "/talk " + c.text);
    for (const auto& line : c.seen) {
      ASSERT_FALSE(steve->message(botLine(line), 20s).is_null())
          << line << "\n" << ::testing::PrintToString(steve->texts()) << s->log();
    }
  }
  // Lines of one /talk arrive in order.
  std::vector<std::string> texts = steve->texts();
  for (const auto& c : cases) {
    auto at = texts.begin();
    for (const auto& line : c.seen) {
      at = std::find(at, texts.end(), botLine(line));
      EXPECT_NE(at, texts.end()) << "out of order: " << line;
    }
  }

  // Six lines: five are sent, the group is told.
  s->say(11, "ann", "/talk 1\n2\n3\n4\n5\n6");
  ASSERT_TRUE(s->posted("消息过长，只发送了前 5 行", 20s)) << ::testing::PrintToString(posts());
  EXPECT_FALSE(steve->message(botLine("ann: 5")).is_null());
  EXPECT_TRUE(steve->message(botLine("ann: 6"), 1s).is_null());

  // A user without a username is named by first and last name.
  s->sayFrom({{"id", 12}, {"is_bot", false}, {"first_name", "Ann"}, {"last_name", "Lee"}}, "/talk hi there");
  EXPECT_FALSE(steve->message(botLine("Ann Lee: hi there")).is_null()) << ::testing::PrintToString(steve->texts());

  // An empty /talk sends nothing and says how to use it.
  s->say(11, "ann", "/talk  \n ");
  EXPECT_TRUE(s->posted("用法：/talk 消息内容", 20s)) << ::testing::PrintToString(posts());

  // Steve's own plugin line reaches the group; none of the bot's did.
  steve->chat("hello bridge");
  ASSERT_TRUE(s->posted("[Member] " + kPrefix + "Steve » hello bridge", 20s)) << ::testing::PrintToString(posts());
  std::vector<std::string> after = postsAfter(before, 0);
  for (const auto& p : after) {
    EXPECT_THAT(p, Not(HasSubstr(kBotShown + " »"))) << "echo of a /talk line posted";
  }
  expectBotNeverLeft();
}

// /bind takes only names a server can have, and twenty /binds of one user at
// the same moment leave one live binding.
TEST_F(Guard, BindRefusesImpossibleNamesAndBindsOnce) {
  struct Case {
    std::string text, answer;
  } cases[] = {
      {"/bind", "绑定失败：无效的游戏名"},
      {"/bind Steve Jobs", "绑定失败：无效的游戏名"},
      {"/bind abcdefghijklmnopq", "绑定失败：无效的游戏名"},
      {"/bind 史蒂夫", "绑定失败：无效的游戏名"},
      {"/bind §cAlex", "绑定失败：无效的游戏名"},
      {"/bind Alex\tB", "绑定失败：无效的游戏名"},
  };
  for (const auto& c : cases) {
    size_t before = posts().size();
    s->say(21, "bea", c.text);
    std::vector<std::string> got = postsAfter(before, 1);
    ASSERT_FALSE(got.empty()) << c.text;
    EXPECT_EQ(got.front(), c.answer) << c.text;
  }
  for (const auto& row : s->rows()) EXPECT_THAT(row, Not(HasSubstr("21 "))) << row;

  // Twenty binds of one user with different names, in one batch of updates.
  json updates = json::array();
  for (int i = 0; i < 20; ++i) {
    json msg = {{"message_id", 5000 + i},
                {"from", user(22, "cid")},
                {"chat", {{"id", kGroup}, {"type", "supergroup"}}},
                {"date", static_cast<int64_t>(std::time(nullptr))},
                {"text", "/bind racer" + std::to_string(i)},
                {"entities", json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", 5}}})}};
    updates.push_back({{"message", msg}});
  }
  size_t before = posts().size();
  tgpeers::FeedUpdates(s->botapi.port(), updates);
  std::vector<std::string> answers = postsAfter(before, 20);
  ASSERT_EQ(answers.size(), 20u) << ::testing::PrintToString(answers);
  std::vector<std::string> live;
  for (const auto& row : s->rows()) {
    if (row.rfind("22 ", 0) == 0) live.push_back(row);
  }
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(live);
  std::string name = live[0].substr(3, live[0].find(' ', 3) - 3);
  EXPECT_EQ(live[0], "22 " + name + " live 1");
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "绑定成功，你的MCID是" + name), 1)
      << ::testing::PrintToString(answers);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "你已经绑定过了，你的MCID是" + name), 19)
      << ::testing::PrintToString(answers);
}

// With the database unreadable, the gate and the periodic kick log the error
// and kick nobody. Last in the suite: it ruins the database file.
TEST_F(Guard, UnreadableDatabaseKicksNobody) {
  {
    std::fstream f(s->db(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    std::string garbage(100, 'X');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  GamePlayer dave(s->server().port(), "Dave");
  ASSERT_TRUE(dave.ok());
  ASSERT_FALSE(dave.seen("spawn").is_null());
  auto errorsFor = [](const std::string& name) {
    std::string log = s->log();
    size_t n = 0;
    for (size_t p = log.find("player=" + name); p != std::string::npos; p = log.find("player=" + name, p + 1)) ++n;
    return n;
  };
  // The gate's lookup fails and is logged at level error.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return errorsFor("Dave") >= 1; }, 20s)) << s->log();
  auto gateFailed = std::chrono::steady_clock::now();
  std::string log = s->log();
  std::string line = log.substr(log.rfind('\n', log.find("player=Dave")) + 1);
  line = line.substr(0, line.find('\n'));
  EXPECT_THAT(line, HasSubstr("level=error"));
  EXPECT_THAT(line, HasSubstr("get user name error: "));
  EXPECT_THAT(line, HasSubstr("not a database"));
  // The next kick run (one a minute) fails on every player too.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return errorsFor("Dave") >= 2 && errorsFor("Steve") >= 1; }, 70s)) << s->log();
  // A gate would kick 8 seconds after its lookup, a run right away.
  s->idleUntil(std::max(gateFailed + 9s, std::chrono::steady_clock::now() + 1s));
  for (const auto& c : s->commands()) {
    EXPECT_THAT(c, Not(HasSubstr(s->loginUUID("Dave")))) << c;
    EXPECT_NE(c, kickCmd(s->loginUUID("Steve")));
  }
  EXPECT_TRUE(dave.seen("kicked", 0ms).is_null());
  EXPECT_TRUE(steve->seen("kicked", 0ms).is_null());
  expectBotNeverLeft();
}

}  // namespace
