#include "services/utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../tgbot/peers_env.h"
#include "support/temp_store.h"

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
      // An ESC before a multi-byte character never cuts it.
      {"a\x1b你好", "a你好"},
      {"\x1b\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripANSI(c.in), c.out);
  }
}

// Group posts, relays and answers all go through the chat's stream: in
// order, ANSI escapes gone from game text, texts from before the client
// exists waiting for it, and a refusal (GROUP_ID unset) logged rather than
// retried.
TEST(Poster, PostsPlainTextToTheGroupInOrderOnceTheClientExists) {
  services::tgbot::testing::Peers peers;
  int port = peers.botapi.port();
  support::TempStore store("poster");
  tgbot::Group group(-100777, store.db());
  Poster poster(group, {.ratePerMinute = 0, .topic = 0});

  EXPECT_TRUE(poster.SendMsg("before the client").ok());
  poster.Relay("\x1b[32mearly\x1b[0m");
  EXPECT_EQ(poster.Drain(std::chrono::milliseconds(300)), 2u);
  EXPECT_TRUE(tgpeers::RequestsOf(port, "sendMessage").empty());

  poster.Attach(peers.client(peers.httpProxy()));
  EXPECT_TRUE(poster.SendMsg("\x1b[33mSteve joined the game\x1b[0m").ok());
  poster.Relay("\x1b[1;38;2;255;0;0m<Steve>\x1b[0m hi");
  EXPECT_TRUE(poster.SendMsg("致命错误：\x1b[31mdisconnect: bye\x1b[0m").ok());
  poster.Answer(77, "当前在线玩家：\nSteve\n", 0);
  EXPECT_EQ(poster.Drain(std::chrono::seconds(20)), 0u);

  auto got = tgpeers::DeliveredTexts(port, "-100777");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"before the client", "early", "Steve joined the game", "<Steve> hi",
                                                 "致命错误：disconnect: bye"}));
  EXPECT_EQ(tgpeers::DeliveredTexts(port, "77").texts, std::vector<std::string>{"当前在线玩家：\nSteve\n"});
  for (auto& r : tgpeers::Requests(port)) EXPECT_EQ(r["fields"]["entities"], "null");

  // Stopping: group lines are refused, answers still go.
  poster.StopAccepting();
  EXPECT_FALSE(poster.SendMsg("after the stop").ok());
  poster.Answer(77, "answered while stopping", 0);
  EXPECT_EQ(poster.Drain(std::chrono::seconds(20)), 0u);
  EXPECT_EQ(tgpeers::DeliveredTexts(port, "77").texts.back(), "answered while stopping");
  EXPECT_EQ(tgpeers::DeliveredTexts(port, "-100777").lines.size(), 5u);

  // GROUP_ID unset: no chat_id; the Bot API refuses, and that is logged.
  tgbot::Group none(0, store.db());
  Poster unset(none, {.ratePerMinute = 0, .topic = 0});
  unset.Attach(peers.client(peers.httpProxy()));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(unset.SendMsg("lost").ok());
  EXPECT_EQ(unset.Drain(std::chrono::seconds(20)), 0u);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("Bad Request: chat_id is empty"));
  EXPECT_THAT(log, ::testing::HasSubstr("level=error"));
  json last = tgpeers::RequestsOf(port, "sendMessage").back();
  EXPECT_EQ(last["fields"], (json{{"text", "lost"}, {"entities", "null"}}));
}

}  // namespace
}  // namespace services::utils
