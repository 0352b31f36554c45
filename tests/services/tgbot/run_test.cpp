// The fatal ends of the front: exit status 2 after one plain-log line.
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/settings.h"
#include "peers_env.h"
#include "services/tgbot/tgbot.h"
#include "support/temp_store.h"

namespace services::tgbot {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

base::Error noTalk(const std::string&) { return {}; }
const Hooks kNoHooks{.talk = noTalk, .answer = {}, .players = {}, .connected = {}, .polling = {}};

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
    conf::botSettings s;
    s.HTTPProxy = c.proxy;
    s.BotToken = testing::kToken;
    support::TempStore store("run-proxy");
    Group group(s.GroupID, store.db());
    EXPECT_EXIT(tgbot::Run(s, group, store.db(), kNoHooks), ::testing::ExitedWithCode(2),
                AllOf(ContainsRegex("^[0-9/]{10} [0-9:]{8} "), HasSubstr(c.line), Not(HasSubstr("hunter2"))));
  }
}

TEST(RunDeathTest, FailedGetMeEndsWithStatus2AndNoToken) {
  testing::Peers peers;
  std::string stopped = peers.httpProxy();
  peers.http.Stop();
  setenv("BOT_API_URL", peers.base().c_str(), 1);
  conf::botSettings s;
  s.BotToken = testing::kToken;
  support::TempStore store("run-getme");
  Group group(s.GroupID, store.db());
  for (const std::string& proxy : {std::string(""), stopped}) {
    SCOPED_TRACE(proxy);
    s.HTTPProxy = proxy;
    EXPECT_EXIT(tgbot::Run(s, group, store.db(), kNoHooks), ::testing::ExitedWithCode(2),
                AllOf(HasSubstr("Post \"" + peers.base() + "/bot<BOT_TOKEN>/getMe\": "),
                      Not(HasSubstr(testing::kToken))));
  }
  // A refused token is the Bot API's description.
  s.HTTPProxy = peers.socksProxy();
  s.BotToken = "999:wrong";
  EXPECT_EXIT(tgbot::Run(s, group, store.db(), kNoHooks), ::testing::ExitedWithCode(2), ContainsRegex("[0-9:]{8} Unauthorized\n"));
  unsetenv("BOT_API_URL");
  EXPECT_EQ(tgpeers::RequestsOf(peers.botapi.port(), "getMe").size(), 1u);
}

TEST(Run, HandsOverTheClientAndAnswersCommands) {
  testing::Peers peers;
  setenv("BOT_API_URL", peers.base().c_str(), 1);
  // The front runs on until the process ends: what it holds lives as long.
  static conf::botSettings s;
  s.HTTPProxy = peers.socksProxy();
  s.BotToken = testing::kToken;
  static support::TempStore store("run-front");
  static const Group group(-42, store.db());
  ::testing::internal::CaptureStderr();
  // The player list the front is given; answers go out through the client
  // it handed over.
  static std::mutex playersMu;
  static std::vector<std::string> online;
  static std::atomic<std::shared_ptr<BotAPI>> client;
  static std::atomic<bool> polling{false};
  Hooks hooks{.talk = noTalk,
              .answer = [](int64_t chat, std::string_view text, int64_t thread) {
                (void)client.load()->SendMessage(chat, text, thread);
              },
              .players = [] {
                std::lock_guard lock(playersMu);
                return online;
              },
              .connected = [](const std::shared_ptr<BotAPI>& api) { client.store(api); },
              .polling = [](const std::shared_ptr<UpdatePoller>& p) { polling = p != nullptr; }};
  std::thread([hooks] { tgbot::Run(s, group, store.db(), hooks); }).detach();
  ASSERT_TRUE(tgpeers::WaitFor([] { return client.load() != nullptr && polling.load(); }));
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
