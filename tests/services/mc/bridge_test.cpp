#include <gtest/gtest.h>

#include "chat/message.h"
#include "models/user.h"
#include "services/mc/mc.h"
#include "services/mc/server.h"
#include "services/utils/utils.h"
#include "support/temp_store.h"
#include "utils/cron.h"

namespace {

namespace mc = services::mc;
namespace pk = net::packet;

TEST(Relay, PlayerLineDecisions) {
  struct Case {
    const char* clear;
    bool relay;
  } cases[] = {
      {"<Steve> hi", true},
      {"<craftbot> hi", false},             // the bot's own line
      {"<craftbot> alice: hello", false},   // a /talk echo
      {"<CraftBot> hi", true},              // another player, letter case differs
      {"<craftbot2> hi", true},
      {"nospace", false},                   // nothing to split
      {"[craftbot] hi", true},              // another chat type
      {"<craftbot>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mc::shouldRelayPlayerLine(c.clear, "craftbot"), c.relay) << c.clear;
}

TEST(Relay, JoinedPlayerName) {
  struct Case {
    const char* what;
    const char* json;
    const char* name;  // nullptr: no gate
  } cases[] = {
      {"plain name", R"({"translate":"multiplayer.player.joined","with":[{"text":"Steve","color":"red"}]})", "Steve"},
      {"insertion wins over a decorated text",
       R"({"translate":"multiplayer.player.joined","with":[{"text":"","insertion":"Steve",)"
       R"("extra":[{"text":"[VIP] ","color":"gold"},{"text":"Steve"}]}]})",
       "Steve"},
      {"no insertion: the whole plain text",
       R"({"translate":"multiplayer.player.joined","with":[{"text":"","extra":[{"text":"Ste"},{"text":"ve"}]}]})",
       "Steve"},
      {"a prefix without insertion is no player name",
       R"({"translate":"multiplayer.player.joined","with":[{"text":"","extra":[{"text":"[VIP] "},{"text":"Steve"}]}]})",
       nullptr},
      {"empty name", R"({"translate":"multiplayer.player.joined","with":[{"text":""}]})", nullptr},
      {"name too long", R"({"translate":"multiplayer.player.joined","with":[{"text":"abcdefghijklmnopq"}]})", nullptr},
  };
  for (const Case& c : cases) {
    auto m = chat::ParseJSON(c.json);
    ASSERT_TRUE(m) << c.what;
    auto name = mc::joinedPlayer(*m);
    if (c.name) {
      ASSERT_TRUE(name) << c.what << ": " << name.error().text();
      EXPECT_EQ(*name, c.name) << c.what;
    } else {
      EXPECT_FALSE(name) << c.what;
    }
  }
  chat::Message bare;
  bare.Translate = "multiplayer.player.joined";
  EXPECT_EQ(mc::joinedPlayer(bare).error().text(), "not joined");
}

TEST(Relay, OwnCommandFeedback) {
  struct Case {
    const char* json;
    bool own;
  } cases[] = {
      {R"({"translate":"commands.message.display.outgoing","with":["Steve","hi"]})", true},
      {R"({"translate":"commands.kick.success","with":["Steve","Kicked by an operator"]})", true},
      {R"({"translate":"argument.entity.notfound.player","color":"red"})", true},
      {R"({"translate":"argument.entity.notfound.entity","color":"red"})", true},
      // The parser's refusals: a UUID where players only are taken, a
      // selector without the level for it, a name too long.
      {R"({"translate":"argument.player.entities","color":"red"})", true},
      {R"({"translate":"argument.entity.selector.not_allowed","color":"red"})", true},
      {R"({"translate":"argument.entity.invalid","color":"red"})", true},
      {R"({"translate":"command.unknown.whatever","color":"red"})", true},
      {R"({"translate":"arguments.nope"})", false},
      {R"({"translate":"commands.message.display.incoming","with":["Steve","hi"]})", false},
      {R"({"translate":"multiplayer.player.left","with":["Steve"]})", false},
      {R"({"text":"Kicked Steve: Kicked by an operator"})", false},
      // A command the bot may not use: logged, never posted.
      {R"({"translate":"command.unknown.command","color":"red"})", true},
      {R"({"translate":"command.unknown.argument","color":"red"})", true},
      {R"({"text":"","color":"gray","extra":[{"text":"kick Steve"},{"translate":"command.context.here"}]})", true},
      {R"({"text":"","extra":[{"text":"kick Steve"},{"text":"<--[HERE]"}]})", false},
      // As vanilla sends them: CommandSourceStack.sendFailure wraps each line
      // in an empty red component, and Commands.performCommand's context
      // line puts "<--[HERE]" inside its grey text.
      {R"({"text":"","color":"red","extra":[{"translate":"argument.player.entities"}]})", true},
      {R"({"text":"","color":"red","extra":[{"translate":"command.unknown.command"}]})", true},
      {R"({"text":"","color":"red","extra":[{"text":"","color":"gray","extra":[{"text":"...ute as abc"},)"
       R"({"text":" run","color":"red","underlined":true},{"translate":"command.context.here","italic":true}]}]})",
       true},
      // A line's own content deeper down is not the server's refusal.
      {R"({"text":"","extra":[{"text":"","extra":[{"text":"","extra":[{"translate":"argument.id.unknown"}]}]}]})", false},
  };
  for (const Case& c : cases) {
    auto m = chat::ParseJSON(c.json);
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(mc::isOwnCommandFeedback(*m), c.own) << c.json;
  }
}

TEST(Relay, EchoesOfSentLines) {
  using namespace std::chrono_literals;
  const auto t0 = mc::SentLines::Clock::now();
  mc::SentLines sent;
  sent.Add("ann: hello", t0);
  sent.Add("ann: hello", t0);
  sent.Add("bob:  two  blanks ", t0);

  EXPECT_FALSE(sent.TakeEcho("<Steve> hi", t0));
  EXPECT_FALSE(sent.TakeEcho("ann: hello there", t0));  // it must end with the line
  EXPECT_TRUE(sent.TakeEcho("<craftbot> ann: hello", t0 + 1s));
  EXPECT_TRUE(sent.TakeEcho("[Member] craftbot » ann: hello", t0 + 2s));
  EXPECT_FALSE(sent.TakeEcho("[Member] craftbot » ann: hello", t0 + 2s));  // one echo per line sent
  EXPECT_TRUE(sent.TakeEcho("craftbot: bob: two blanks", t0 + 3s));      // the server collapsed the blanks

  sent.Add("ann: late", t0);
  EXPECT_FALSE(sent.TakeEcho("<craftbot> ann: late", t0 + 11s));  // kept for 10 seconds only
}

TEST(JoinGate, ActionsByStatus) {
  struct Case {
    int64_t status;
    const char* notice;
    int kickAfter;
  } cases[] = {
      {1, "欢迎回来！", -1},
      {2, "你已被封禁，如有疑问请联系管理员。", 5},
      {0, "你还没有绑定 Telegram 哦, 5秒后你将会被踢出。请在群组中发送 /bind <你的 MC 用户名> 进行绑定。", 5},
      {7, "未知错误，请联系管理员，你将被踢出", 3},
  };
  for (const Case& c : cases) {
    mc::GateAction a = mc::gateAction(c.status);
    EXPECT_EQ(a.notice, c.notice);
    EXPECT_EQ(a.kickAfterSeconds, c.kickAfter);
  }
}

TEST(Disconnect, ErrorTextAndReason) {
  chat::Message reason("Server closed");
  base::Error err = mc::disconnectErr(reason);
  EXPECT_EQ(err.text(), "disconnect: Server closed");
  ASSERT_NE(err.as<mc::DisconnectErr>(), nullptr);
  EXPECT_EQ(err.as<mc::DisconnectErr>()->Reason.Text, "Server closed");
}

TEST(Server, TalkWithoutASessionFails) {
  // /talk learns of it and tells the group instead of losing the line silently.
  support::TempStore store("bridge");
  services::tgbot::Group group(-100777, store.db());
  services::utils::Poster poster(group, {});
  ::utils::Scheduler timers;
  mc::Server server(
      {.settings = {}, .poster = poster, .timers = timers, .language = nullptr, .store = store.handle(), .loggedIn = {}});
  EXPECT_FALSE(server.Talk("ann: hello").ok());
  EXPECT_TRUE(server.Players().empty());
  EXPECT_EQ(server.BusySince(), 0);
  server.EndSession();
}

}  // namespace
