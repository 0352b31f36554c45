// The service as servers really live: a restart of the game server, a server
// that throttles logins, a server that stays down, and bans that hold, with
// the real 1.20.1 server harness, the Bot API behind a real proxy and a real
// SQLite file.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRetrying = "游戏服务器连接失败，正在重试：";
constexpr const char* kReconnected = "已重新连接游戏服务器（中断 ";
constexpr const char* kThrottled = "Connection throttled! Please wait before reconnecting.";

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// When the server saw the bot log in, in order.
std::vector<Clock::time_point> botLogins(Service& s) {
  s.sent("");
  std::vector<Clock::time_point> out;
  const auto& events = s.server().events();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") == "login" && events[i].value("username", "") == kBot) {
      out.push_back(s.server().times()[i]);
    }
  }
  return out;
}

size_t eventsNamed(Service& s, const std::string& name) {
  s.sent("");
  size_t n = 0;
  for (const auto& e : s.server().events()) n += e.value("event", "") == name;
  return n;
}

bool stillRunning(Service& s) { return s.wait(200ms) == -1; }

// The server kicks the bot ("Server closed") and is gone for 25 s, then a new
// one listens on the same port. The process stays up, the group hears of the
// outage once and of the return once, every line from before the restart
// is posted, and a line on the new server reaches the group.
TEST(ResilienceE2E, AServerRestartNeverEndsTheService) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  const int port = s.server().port();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  // Lines relayed before the Telegram client exists cannot be posted.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Authorized on account") != std::string::npos; }, 20s))
      << s.log();
  const std::vector<std::string> before = {"before the restart 1", "before the restart 2", "before the restart 3"};
  for (const auto& line : before) s.system({{"text", line}});
  s.server().send({{"cmd", "end"}, {"reason", "Server closed"}});
  // The kick reaches the bot before the server goes away.
  ASSERT_FALSE(s.server().waitFor("end", 10s).is_null());
  s.server().send({{"cmd", "quit"}});
  s.server().stop();
  const Clock::time_point down = Clock::now();

  // Logins are refused while it is down: the group hears it once.
  EXPECT_FALSE(s.linesStartingWith(kRetrying, 20s).empty()) << ::testing::PrintToString(s.posts()) << s.log();
  // The downtime is the scenario itself: nothing to wait for but the clock.
  std::this_thread::sleep_until(down + 25s);
  ASSERT_TRUE(stillRunning(s)) << s.log();

  s.replaceServer({{"port", port}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  const Clock::time_point listening = Clock::now();
  ASSERT_TRUE(s.loggedIn(1, 60s)) << s.log();
  EXPECT_LE(secondsBetween(listening, s.loginTimes().at(0)), 60.0);

  auto back = s.linesStartingWith(kReconnected);
  ASSERT_EQ(back.size(), 1u) << ::testing::PrintToString(s.posts());
  // The outage is counted from the kick: at least the 25 s of downtime.
  const int downFor = std::stoi(back[0].substr(std::string(kReconnected).size()));
  EXPECT_GE(downFor, 25) << back[0];
  EXPECT_LE(downFor, 90) << back[0];

  s.system({{"text", "after the restart"}});
  EXPECT_TRUE(s.posted("after the restart")) << ::testing::PrintToString(s.posts());
  for (const auto& line : before) EXPECT_TRUE(s.posted(line, 1s)) << line;
  EXPECT_EQ(s.linesStartingWith("致命错误：", 0ms),
            std::vector<std::string>{"致命错误：handle packet ClientboundDisconnect error: disconnect: Server closed"});
  EXPECT_EQ(s.linesStartingWith(kRetrying, 0ms).size(), 1u) << ::testing::PrintToString(s.posts());
  const std::string log = s.log();
  EXPECT_THAT(log, HasSubstr("the login failed; logging in again in "));
  EXPECT_THAT(log, HasSubstr("connection refused"));
  EXPECT_TRUE(stillRunning(s)) << log;
}

// The server goes away for good: the service keeps trying, and SIGTERM
// during a wait between logins ends it at once with status 0.
TEST(ResilienceE2E, SigtermDuringTheWaitBetweenLoginsExitsAtOnce) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  s.server().send({{"cmd", "end"}, {"reason", "Server closed"}});
  s.server().send({{"cmd", "quit"}});
  s.server().stop();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("the login failed; logging in again in") != std::string::npos; },
                               20s))
      << s.log();
  EXPECT_FALSE(s.linesStartingWith(kRetrying).empty()) << ::testing::PrintToString(s.posts());
  const Clock::time_point asked = Clock::now();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(10s), 0) << s.log();
  EXPECT_LE(secondsBetween(asked, Clock::now()), 6.0);
  EXPECT_THAT(s.log(), HasSubstr("Stopped: 0 lines not delivered"));
}

// A server with Bukkit's 4 s login throttle. A bot kicked right after its
// login waits until 5 s after that login began and gets back in without a
// refusal. A refusal the bot does meet (another client came from the same
// address just before) is retried like any other failed login.
TEST(ResilienceE2E, AThrottlingServerLetsTheBotBackAfterAKick) {
  Service s(Service::Proxy::Socks, {{"loginThrottleMs", 4000}, {"players", true}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  s.server().send({{"cmd", "end"}, {"reason", "Kicked by an operator"}});
  ASSERT_TRUE(tgpeers::WaitFor([&] { return botLogins(s).size() >= 2; }, 20s)) << s.log();
  auto logins = botLogins(s);
  EXPECT_GE(secondsBetween(logins[0], logins[1]), 4.0);
  EXPECT_EQ(eventsNamed(s, "throttled"), 0u) << s.log();

  // A player logs in from the same address once the throttle allows it; the
  // bot, kicked right then, meets the throttle and tries again.
  s.idleUntil(logins[1] + 4500ms);
  GamePlayer alex(s.server().port(), "Alex");
  ASSERT_TRUE(alex.ok());
  ASSERT_FALSE(alex.seen("login").is_null()) << ::testing::PrintToString(alex.texts());
  int botClient = -1;
  for (const auto& e : s.server().events()) {
    if (e.value("event", "") == "login" && e.value("username", "") == kBot) botClient = e.value("client", -1);
  }
  s.server().send({{"cmd", "end"}, {"reason", "Kicked by an operator"}, {"client", botClient}});
  ASSERT_TRUE(tgpeers::WaitFor([&] { return eventsNamed(s, "throttled") >= 1; }, 15s)) << s.log();
  for (const auto& e : s.server().events()) {
    if (e.value("event", "") == "throttled") {
      EXPECT_LT(e.value("sinceLastMs", 99999), 4000) << e.dump();
    }
  }
  ASSERT_TRUE(tgpeers::WaitFor([&] { return botLogins(s).size() >= 3; }, 30s)) << s.log();
  EXPECT_THAT(s.log(), HasSubstr(kThrottled));
  auto retrying = s.linesStartingWith(kRetrying);
  ASSERT_EQ(retrying.size(), 1u) << ::testing::PrintToString(s.posts());
  EXPECT_THAT(retrying[0], HasSubstr(kThrottled));
  EXPECT_EQ(s.linesStartingWith(kReconnected).size(), 1u) << ::testing::PrintToString(s.posts());
  EXPECT_TRUE(stillRunning(s)) << s.log();
}

// A banned user can neither unbind nor bind another name, nobody else can
// bind the banned name, and the banned player is still told so and kicked.
TEST(ResilienceE2E, ABanHolds) {
  Service s(Service::Proxy::Socks, {{"players", true}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  s.say(1, "ann", "/bind Steve");
  ASSERT_TRUE(s.posted("绑定成功，你的MCID是Steve")) << ::testing::PrintToString(s.posts());
  s.sql("UPDATE users SET status = 2 WHERE tg_id = 1");

  s.say(1, "ann", "/unbind");
  EXPECT_TRUE(s.posted("解绑失败：该绑定已被封禁")) << ::testing::PrintToString(s.posts());
  s.say(1, "ann", "/bind Alex");
  EXPECT_TRUE(s.posted("你已经绑定过了，你的MCID是Steve")) << ::testing::PrintToString(s.posts());
  s.say(2, "bob", "/bind Steve");
  EXPECT_TRUE(s.posted("绑定失败：该游戏名已被其他用户绑定")) << ::testing::PrintToString(s.posts());
  EXPECT_EQ(s.rows(), std::vector<std::string>{"1 Steve live 2"});

  GamePlayer steve(s.server().port(), "Steve");
  ASSERT_TRUE(steve.ok());
  EXPECT_FALSE(steve.message(std::string(kBot) + " whispers to you: 你已被封禁，如有疑问请联系管理员。").is_null())
      << ::testing::PrintToString(steve.texts()) << s.log();
  EXPECT_FALSE(steve.seen("kicked").is_null()) << ::testing::PrintToString(steve.texts()) << s.log();
}

// The bot is no operator, so a burst of /talk lines is paced. The server
// ends the session while most of them still wait in the lane: the next
// session, a few seconds later, sends them first, so every line reaches the
// game once and in order, and the group is told of none as lost.
TEST(ResilienceE2E, LinesWaitingAtASessionsEndGoOutAfterTheRelogin) {
  Service s(Service::Proxy::Socks, {{"opLevel", 0}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; }, 20s)) << s.log();

  std::vector<std::string> texts, want;
  for (int t = 0; t < 6; ++t) {
    texts.push_back(fmt::format("/talk t{0}a\nt{0}b", t));
    for (const char* l : {"a", "b"}) want.push_back(fmt::format("ann: t{}{}", t, l));
  }
  s.sayMany(11, "ann", texts);
  auto lines = [&] {
    std::vector<std::string> out;
    for (const json& p : s.sent("chat_message")) out.push_back(p.value("message", ""));
    return out;
  };
  // The burst of eight has left; the other four wait their turn.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return lines().size() >= 8; }, 20s)) << s.log();
  s.server().send({{"cmd", "end"}, {"reason", "Server closed"}});
  ASSERT_TRUE(s.loggedIn(2, 20s)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return lines().size() >= want.size(); }, 20s))
      << ::testing::PrintToString(lines()) << s.log();
  EXPECT_EQ(lines(), want);
  EXPECT_THAT(s.log(), HasSubstr("chat lines not sent: the next session sends them"));
  for (const std::string& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("未发送"))) << p;
}

}  // namespace
