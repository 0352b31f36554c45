#include "services/utils/utils.h"

#include <gtest/gtest.h>

#include "../tgbot/peers_env.h"
#include "conf/handles.h"
#include "conf/settings.h"

namespace services::utils {
namespace {

using json = nlohmann::json;

TEST(StripANSI, RemovesEscapeSequencesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain 文本", "plain 文本"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;38;2;255;0;0m<Steve>\x1b[0m hi", "<Steve> hi"},
      {"a\x1b]8;;http://x\x07link\x1b]8;;\x1b\\b", "alinkb"},
      {"\x1b" "cReset", "Reset"},
      {"cut\x1b", "cut"},
      {"cut\x1b[31", "cut"},
      // A malformed sequence does not swallow the text after it.
      {"\x1b[你好", "你好"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripANSI(c.in), c.out);
  }
}

TEST(SendMsg, PostsPlainTextToTheGroupOnceTheClientExists) {
  services::tgbot::testing::Peers peers;
  int port = peers.botapi.port();
  conf::botSettingsInstance.GroupID = -100777;

  conf::Bot.store(nullptr);
  base::Error early = SendMsg("too early");
  EXPECT_FALSE(early.ok());

  conf::Bot.store(peers.client(peers.httpProxy()));
  EXPECT_TRUE(SendMsg("\x1b[33mSteve joined the game\x1b[0m").ok());
  EXPECT_TRUE(SendMsg("致命错误：\x1b[31mdisconnect: bye\x1b[0m").ok());

  // GROUP_ID unset: no chat_id, and the Bot API's refusal comes back.
  conf::botSettingsInstance.GroupID = 0;
  EXPECT_EQ(SendMsg("lost").text(), "Bad Request: chat_id is empty");
  conf::Bot.store(nullptr);

  json reqs = tgpeers::Requests(port);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["fields"], (json{{"chat_id", "-100777"}, {"text", "Steve joined the game"}, {"entities", "null"}}));
  EXPECT_EQ(reqs[1]["fields"]["text"], "致命错误：disconnect: bye");
  EXPECT_EQ(reqs[2]["fields"], (json{{"text", "lost"}, {"entities", "null"}}));
}

}  // namespace
}  // namespace services::utils
