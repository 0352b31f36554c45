// The bot on servers with a login plugin (the harness plays AuthMe Reloaded
// and CatSeedLogin as their message files say), on a Forge server, and with
// the game's own language file, through the real proxy and Bot API fixture.
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service/loopback_get.h"
#include "e2e/service/service_fixture.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "Pl4ntSecret9";
const std::string kRefusedLine = "游戏服务器登录插件拒绝了密码，请检查 MC_PASSWORD";
const std::string kMissingLine = "游戏服务器要求登录（/login），请在设置中填写 MC_PASSWORD";

json withPlugin(json plugin) { return {{"players", true}, {"authPlugin", std::move(plugin)}}; }

// The first event so far, or to come within `limit`, that matches; null if none.
json seen(Service& s, const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 20s) {
  s.sent("", 0ms);
  for (const json& e : s.server().events()) {
    if (match(e)) return e;
  }
  return s.server().waitFor(match, limit);
}
json authStep(Service& s, const std::string& step, std::chrono::milliseconds limit = 20s) {
  return seen(s, [&](const json& e) { return e.value("event", "") == "auth" && e.value("step", "") == step; }, limit);
}
// Where an event stands among the server's events; -1 when not read.
int position(Service& s, const json& event) {
  const auto& all = s.server().events();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == event) return static_cast<int>(i);
  }
  return -1;
}
size_t countAuth(Service& s, const std::string& step) {
  s.sent("", 0ms);
  size_t n = 0;
  for (const json& e : s.server().events()) n += e.value("event", "") == "auth" && e.value("step", "") == step;
  return n;
}
// The login plugin's commands the bot sent.
std::vector<std::string> pluginCommands(Service& s) {
  std::vector<std::string> out;
  for (const std::string& c : s.commands()) {
    for (const char* w : {"login ", "l ", "register ", "reg "}) {
      if (c.rfind(w, 0) == 0) out.push_back(c);
    }
  }
  return out;
}

// AuthMe on a server the bot has never joined: it registers, and a /talk
// and a gate's tell asked for while the plugin checks its password arrive
// after it, refused by nothing. Its next login is a plain login. The
// password is in no output of the service.
TEST(LoginPluginE2E, AuthMeRegisterThenLoginWithHeldLines) {
  Service s(Service::Proxy::Socks, withPlugin({{"kind", "authme"}, {"intervalMs", 1000}, {"checkMs", 4000}}));
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.extraEnv = {std::string("MC_PASSWORD=") + kPassword, "METRICS_ADDR=127.0.0.1:0"};
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_FALSE(authStep(s, "prompt").is_null()) << s.log();
  // While the plugin checks: a player of another server of the network
  // joins (the gate tells them after 3 s), and the group talks.
  s.server().send({{"cmd", "entry"}, {"uuid", uuidOf(7)}, {"name", "Alice"}, {"joinLine", true}});
  s.say(7, "ann", "/talk hello while held");
  const json registered = authStep(s, "registered");
  ASSERT_FALSE(registered.is_null()) << s.log();
  EXPECT_EQ(pluginCommands(s), std::vector<std::string>{std::string("register ") + kPassword + " " + kPassword});

  const json talk = seen(s, [](const json& e) {
    return e.value("name", "") == "chat_message" && e.value("/params/message"_json_pointer, "") == "ann: hello while held";
  });
  const json tell = seen(s, [](const json& e) {
    return e.value("event", "") == "command" && e.value("command", "").find(uuidOf(7)) != std::string::npos;
  });
  ASSERT_FALSE(talk.is_null()) << s.log();
  ASSERT_FALSE(tell.is_null()) << s.log();
  EXPECT_GT(position(s, talk), position(s, registered));
  EXPECT_GT(position(s, tell), position(s, registered));
  EXPECT_EQ(countAuth(s, "refused_chat") + countAuth(s, "refused_command"), 0u);

  // The next login: the account is remembered, so the plugin asks for a login.
  s.server().send({{"cmd", "end"}, {"reason", "restart"}});
  ASSERT_TRUE(s.loggedIn(2, 30s)) << s.log();
  ASSERT_FALSE(authStep(s, "logged_in", 30s).is_null()) << s.log();
  EXPECT_EQ(pluginCommands(s).back(), std::string("login ") + kPassword);
  EXPECT_EQ(countAuth(s, "timeout_kick"), 0u);

  // None of the plugin's lines reached the group; the password nowhere.
  std::smatch m;
  std::string log = s.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("serving /metrics on port ([0-9]+)"))) << log;
  long status = 0;
  const std::string metrics = loopbackGet("http://127.0.0.1:" + m[1].str() + "/metrics", &status);
  EXPECT_EQ(status, 200);
  EXPECT_THAT(metrics, HasSubstr("craftgram_"));
  for (const std::string& p : s.posts()) {
    EXPECT_THAT(p, Not(HasSubstr("Please, "))) << p;
    EXPECT_THAT(p, Not(HasSubstr("Success"))) << p;
    EXPECT_THAT(p, Not(HasSubstr(kPassword))) << p;
  }
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  EXPECT_THAT(log, HasSubstr("register *** ***"));
  EXPECT_THAT(metrics, Not(HasSubstr(kPassword)));
}

// CatSeedLogin, the account known: the bot answers its "/l" prompt.
TEST(LoginPluginE2E, CatSeedLoginLogin) {
  Service s(Service::Proxy::Http,
            withPlugin({{"kind", "catseed"}, {"accounts", {{kBot, kPassword}}}}));
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.extraEnv = {std::string("MC_PASSWORD=") + kPassword};
  s.start();
  ASSERT_FALSE(authStep(s, "logged_in").is_null()) << s.log();
  EXPECT_EQ(pluginCommands(s), std::vector<std::string>{std::string("l ") + kPassword});
  s.say(7, "ann", "/talk 你好");
  ASSERT_FALSE(seen(s, [](const json& e) {
                 return e.value("name", "") == "chat_message" && e.value("/params/message"_json_pointer, "") == "ann: 你好";
               }).is_null());
  EXPECT_EQ(countAuth(s, "refused_chat"), 0u);
  for (const std::string& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("登录"))) << p;
}

// A refused password: kicked at once, the group told once, one answer.
TEST(LoginPluginE2E, WrongPasswordToldOnceAnsweredOnce) {
  Service s(Service::Proxy::Socks,
            withPlugin({{"kind", "authme"}, {"intervalMs", 500}, {"accounts", {{kBot, "AnotherPass1"}}}}));
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.extraEnv = {std::string("MC_PASSWORD=") + kPassword};
  s.start();
  ASSERT_FALSE(authStep(s, "wrong_password").is_null()) << s.log();
  ASSERT_TRUE(s.posted(kRefusedLine)) << ::testing::PrintToString(s.posts());
  ASSERT_TRUE(s.posted("致命错误：handle packet ClientboundDisconnect error: disconnect: Wrong password!")) << ::testing::PrintToString(s.posts());
  // Within the session: one answer, one notice.
  EXPECT_EQ(pluginCommands(s).size(), 1u);
  size_t told = 0;
  for (const std::string& p : s.posts()) told += p.find(kRefusedLine) != std::string::npos;
  EXPECT_EQ(told, 1u);
  EXPECT_THAT(s.log(), Not(HasSubstr(kPassword)));
}

// No MC_PASSWORD: told once however often the plugin asks, and the prompts
// stay out of the group; then the plugin's timeout kick ends the session.
TEST(LoginPluginE2E, NoPasswordToldOnce) {
  Service s(Service::Proxy::Socks, withPlugin({{"kind", "authme"}, {"intervalMs", 300}, {"timeoutMs", 5000}}));
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.posted(kMissingLine)) << ::testing::PrintToString(s.posts()) << s.log();
  // Four more prompts.
  auto enough = [&] { return countAuth(s, "prompt") >= 5; };
  ASSERT_TRUE(tgpeers::WaitFor([&] { s.sent("", 100ms); return enough(); }, 10s));
  s.system({{"text", "after the prompts"}});
  ASSERT_TRUE(s.posted("after the prompts"));
  size_t told = 0;
  for (const std::string& p : s.posts()) {
    told += p.find(kMissingLine) != std::string::npos;
    EXPECT_THAT(p, Not(HasSubstr("Please, "))) << p;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_TRUE(pluginCommands(s).empty());
  ASSERT_FALSE(authStep(s, "timeout_kick").is_null());
  EXPECT_TRUE(s.posted("致命错误：handle packet ClientboundDisconnect error: disconnect: Login timeout exceeded, you have "
                       "been kicked from the server, please try again!"))
      << ::testing::PrintToString(s.posts());
}

// A Forge server: the first login fails, and the error says why.
TEST(LoginPluginE2E, ForgeServerFirstLoginSaysSo) {
  Service s(Service::Proxy::Socks, {{"forge", true}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  EXPECT_EQ(s.wait(), 1) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("this server needs Forge clients; craftgram speaks vanilla 1.20.1 only: "));
}

// MC_LANG_FILE: joins and deaths in the file's language, English for what
// it lacks; a missing file is an error at start-up and English relays.
TEST(LanguageFileE2E, RendersWithTheFileOrEnglish) {
  struct Row {
    bool file;
    std::vector<std::string> want;
  } rows[] = {
      {true, {"Steve加入了游戏", "Steve被僵尸杀死了", "Steve left the game"}},
      {false, {"Steve joined the game", "Steve was slain by Zombie", "Steve left the game"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file ? "a language file" : "a missing file");
    Service s;
    ASSERT_TRUE(s.server().ok()) << s.server().error();
    const std::string path = s.dir + "/zh_cn.json";
    if (row.file) {
      std::ofstream(path) << R"({"multiplayer.player.joined": "%s加入了游戏", "death.attack.mob": "%1$s被%2$s杀死了",
                                "entity.minecraft.zombie": "僵尸"})";
    }
    s.extraEnv = {"MC_LANG_FILE=" + path};
    s.start();
    ASSERT_TRUE(s.loggedIn(1)) << s.log();
    ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();
    s.joined("Steve");
    s.system({{"translate", "death.attack.mob"}, {"with", {{{"text", "Steve"}}, {{"translate", "entity.minecraft.zombie"}}}}});
    s.system({{"translate", "multiplayer.player.left"}, {"with", {{{"text", "Steve"}}}}});
    for (const std::string& w : row.want) EXPECT_TRUE(s.posted(w)) << w << ::testing::PrintToString(s.posts());
    const std::string log = s.log();
    if (row.file) {
      EXPECT_THAT(log, HasSubstr("(3 keys)"));
    } else {
      EXPECT_THAT(log, HasSubstr("level=error msg=\"MC_LANG_FILE cannot be used: game lines are rendered in English\""));
      EXPECT_THAT(log, HasSubstr("No such file or directory"));
    }
  }
}

}  // namespace
