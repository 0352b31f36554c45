// Group delivery of the whole service against a Bot API that behaves like
// Telegram's: a per-chat limit with 429 and retry_after, a poison update, and
// an orderly stop with posts still waiting.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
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

std::vector<std::string> systemLines(Service& s, const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(prefix + " " + std::to_string(i));
    s.system({{"text", out.back()}, {"color", "gray"}});
  }
  return out;
}

// A burst of game chat under Telegram's group limit, with a poison update
// in the middle of the commands: every line reaches the group in order and
// nothing is sent inside a retry_after; the commands after the poison update
// are still answered, and answers are never merged with game lines.
TEST(DeliveryE2E, BurstUnderTheGroupLimitAndAPoisonUpdate) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();
  // One message per 3 s: the answer and the lines make several, so 429s come.
  tgpeers::Limit(port, 1, 3000);

  std::vector<std::string> want = systemLines(s, "burst line", 150);
  tgpeers::RawUpdate(port, 500, R"({"update_id":500,"message":{"message_id":9,"chat":{"id":-1001},"text":"\udfff"}})");
  s.say(7, "alice", "/list");
  std::vector<std::string> more = systemLines(s, "after the command", 50);
  want.insert(want.end(), more.begin(), more.end());

  auto group = [&] { return tgpeers::DeliveredTexts(port, std::to_string(kGroup)); };
  auto relayed = [&] {
    std::vector<std::string> out;
    for (auto& l : group().lines) {
      if (l.rfind("burst line", 0) == 0 || l.rfind("after the command", 0) == 0) out.push_back(l);
    }
    return out;
  };
  ASSERT_TRUE(tgpeers::WaitFor([&] { return relayed().size() >= want.size(); }, 60s))
      << relayed().size() << "\n" << s.log();
  EXPECT_EQ(relayed(), want);
  tgpeers::Delivered d = group();
  EXPECT_EQ(d.early, 0);
  EXPECT_GT(d.refused429, 0);
  // 200 short lines fit in a handful of messages.
  EXPECT_LE(d.texts.size(), 12u) << ::testing::PrintToString(d.texts);
  // The /list answer is a message of its own.
  EXPECT_EQ(std::count_if(d.texts.begin(), d.texts.end(),
                          [](const std::string& t) { return t.rfind("当前在线玩家：\n", 0) == 0 && t.find("burst") == std::string::npos; }),
            1);
  std::string log = s.log();
  EXPECT_THAT(log, HasSubstr("update_id=500"));
  EXPECT_THAT(log, HasSubstr("retry_after="));
  EXPECT_THAT(log, Not(HasSubstr("Failed to get updates")));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

// SIGTERM and SIGINT: polling stops, the game connection is closed, waiting
// posts get their few seconds, the count of lines not delivered is logged,
// and the process ends with status 0. With GROUP_RATE=1 holding the chat
// for a minute after its first message, the waiting lines are counted (and
// pacing alone kept Telegram from answering 429); with nothing in the way,
// all arrive.
TEST(DeliveryE2E, OrderlyStopWithPostsWaiting) {
  struct Case {
    int sig;
    bool paced;
  };
  for (Case c : {Case{SIGTERM, true}, Case{SIGINT, false}}) {
    SCOPED_TRACE(c.sig);
    Service s;
    if (c.paced) s.extraEnv = {"GROUP_RATE=1"};
    tgpeers::Limit(s.botapi.port(), 1, 60000);
    ASSERT_TRUE(s.server().ok()) << s.server().error();
    int port = s.botapi.port();
    s.start();
    ASSERT_TRUE(s.loggedIn(1)) << s.log();
    ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();
    if (!c.paced) tgpeers::Limit(port, 0);
    std::vector<std::string> lines = systemLines(s, "before the stop", 1);
    ASSERT_TRUE(s.posted(lines[0])) << s.log();
    for (auto& l : systemLines(s, "before the stop, later", 4)) lines.push_back(l);
    // Let the other lines reach the stream.
    s.idleUntil(std::chrono::steady_clock::now() + 500ms);
    auto stopAt = std::chrono::steady_clock::now();
    s.signal(c.sig);
    EXPECT_EQ(s.wait(15s), 0) << s.log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 8s);

    tgpeers::Delivered d = tgpeers::DeliveredTexts(port, std::to_string(kGroup));
    std::vector<std::string> arrived;
    for (auto& l : d.lines) {
      if (l.rfind("before the stop", 0) == 0) arrived.push_back(l);
    }
    // What arrived is the start of what was said, in order.
    ASSERT_LE(arrived.size(), lines.size());
    EXPECT_EQ(arrived, std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(arrived.size())));
    EXPECT_EQ(d.early, 0);
    EXPECT_EQ(d.refused429, 0);
    std::smatch m;
    std::string log = s.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Stopped: (\\d+) lines not delivered"))) << log;
    EXPECT_EQ(std::stoul(m[1]), lines.size() - arrived.size());
    if (c.paced) {
      EXPECT_LT(arrived.size(), lines.size());
    } else {
      EXPECT_EQ(arrived.size(), lines.size());
    }
    // The session's end is ours: not posted, and no new login.
    for (auto& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("致命错误")));
    EXPECT_EQ(s.logins(500ms), 1u);
    EXPECT_THAT(log, Not(HasSubstr("Failed to get updates")));
    bool ended = false;
    for (auto& e : s.server().events()) ended = ended || e.value("event", "") == "end";
    EXPECT_TRUE(ended) << "the game connection was not closed";
  }
}

}  // namespace
