// The fatal ends of the front: exit status 2 after one plain-log line.
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/handles.h"
#include "conf/settings.h"
#include "peers_env.h"
#include "services/tgbot/tgbot.h"

namespace services::tgbot {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

base::Error noTalk(const std::string&) { return {}; }
const Hooks kNoHooks{.talk = noTalk, .answer = {}, .players = {}};

TEST(RunDeathTest, ProxyThatIsNotAURLEndsWithStatus2) {
  struct Case {
    const char* proxy;
    const char* line;
  };
  const Case cases[] = {
      {"127.0.0.1:8080",
       "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colonHTTP_PROXY environment variable "
       "is not set correctly\n"},
      {"http://bob:hunter2@127.0.0.1:80x",
       "parse \"http://bob:xxxxx@127.0.0.1:80x\": invalid port \":80x\" after hostHTTP_PROXY environment "
       "variable is not set correctly\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    conf::botSettingsInstance.HTTPProxy = c.proxy;
    conf::botSettingsInstance.BotToken = testing::kToken;
    EXPECT_EXIT(tgbot::Run(kNoHooks), ::testing::ExitedWithCode(2),
                AllOf(ContainsRegex("^[0-9/]{10} [0-9:]{8} "), HasSubstr(c.line), Not(HasSubstr("hunter2"))));
  }
}

TEST(RunDeathTest, FailedGetMeEndsWithStatus2AndNoToken) {
  testing::Peers peers;
  std::string stopped = peers.httpProxy();
  peers.http.Stop();
  setenv("BOT_API_URL", peers.base().c_str(), 1);
  conf::botSettingsInstance.BotToken = testing::kToken;
  for (const std::string& proxy : {std::string(""), stopped}) {
    SCOPED_TRACE(proxy);
    conf::botSettingsInstance.HTTPProxy = proxy;
    EXPECT_EXIT(tgbot::Run(kNoHooks), ::testing::ExitedWithCode(2),
                AllOf(HasSubstr("Post \"" + peers.base() + "/bot<BOT_TOKEN>/getMe\": "),
                      Not(HasSubstr(testing::kToken))));
  }
  // A refused token is the Bot API's description.
  conf::botSettingsInstance.HTTPProxy = peers.socksProxy();
  conf::botSettingsInstance.BotToken = "999:wrong";
  EXPECT_EXIT(tgbot::Run(kNoHooks), ::testing::ExitedWithCode(2), ContainsRegex("[0-9:]{8} Unauthorized\n"));
  unsetenv("BOT_API_URL");
  EXPECT_EQ(tgpeers::RequestsOf(peers.botapi.port(), "getMe").size(), 1u);
}

TEST(Run, PublishesTheClientAndAnswersCommands) {
  testing::Peers peers;
  setenv("BOT_API_URL", peers.base().c_str(), 1);
  conf::botSettingsInstance.HTTPProxy = peers.socksProxy();
  conf::botSettingsInstance.BotToken = testing::kToken;
  conf::botSettingsInstance.GroupID = -42;
  conf::Bot.store(nullptr);
  ::testing::internal::CaptureStderr();
  // The player list the front is given; answers go out through the
  // published client.
  static std::mutex playersMu;
  static std::vector<std::string> online;
  Hooks hooks{.talk = noTalk,
              .answer = [](int64_t chat, std::string_view text, int64_t thread) {
                (void)conf::Bot.load()->SendMessage(chat, text, thread);
              },
              .players = [] {
                std::lock_guard lock(playersMu);
                return online;
              }};
  std::thread([hooks] { tgbot::Run(hooks); }).detach();
  ASSERT_TRUE(tgpeers::WaitFor([] { return conf::Bot.load() != nullptr; }));
  unsetenv("BOT_API_URL");
  auto list = [&](size_t answers) {
    tgpeers::FeedUpdates(peers.botapi.port(), nlohmann::json::parse(R"([{"message":{"message_id":1,
        "from":{"id":3,"is_bot":false,"first_name":"A","username":"a"},"chat":{"id":-42,"type":"group"},
        "text":"/list","entities":[{"type":"bot_command","offset":0,"length":5}]}}])"));
    EXPECT_TRUE(tgpeers::WaitFor(
        [&] { return tgpeers::RequestsOf(peers.botapi.port(), "sendMessage").size() == answers; }));
    return tgpeers::RequestsOf(peers.botapi.port(), "sendMessage")[answers - 1]["fields"]["text"].get<std::string>();
  };
  // Nobody online: the header alone.
  EXPECT_EQ(list(1), "当前在线玩家：\n");
  // Then the names the player-list function gives, in its order.
  {
    std::lock_guard lock(playersMu);
    online = {"Steve", "Alex"};
  }
  EXPECT_EQ(list(2), "当前在线玩家：\nSteve\nAlex\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ContainsRegex("[0-9:]{8} Authorized on account craft_bot\n"));
}

}  // namespace
}  // namespace services::tgbot
