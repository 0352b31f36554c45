// The delivery streams against the Bot API fixture behind a real proxy, with
// the fixture behaving like the real Telegram: a per-chat limit answered with
// 429 and retry_after, outages, refusals, Telegram's length limit.
#include "services/tgbot/sender.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers_env.h"
#include "text/utf8.h"

namespace services::tgbot {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr int64_t kChat = -100555;

class Delivery : public ::testing::Test {
 protected:
  testing::Peers peers;
  int port = peers.botapi.port();

  std::shared_ptr<BotAPI> api(std::chrono::milliseconds requestLimit = kRequestLimit) {
    auto u = ParseProxyURL(peers.httpProxy());
    return BotAPI::New(
        {.token = testing::kToken, .baseURL = peers.base(), .proxy = *u, .requestLimit = requestLimit});
  }
  tgpeers::Delivered delivered() { return tgpeers::DeliveredTexts(port, std::to_string(kChat)); }
  bool linesArrive(size_t n, std::chrono::milliseconds limit = 30s) {
    return tgpeers::WaitFor([&] { return delivered().lines.size() >= n; }, limit);
  }
  int attempts() { return static_cast<int>(tgpeers::RequestsOf(port, "sendMessage").size()); }
};

std::vector<std::string> numbered(const std::string& prefix, int n, size_t pad = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + std::string(pad, '.'));
  return out;
}

// Telegram's group limit: a burst goes out in order, merged, and nothing is
// sent to the chat while a retry_after runs.
TEST_F(Delivery, BurstUnderTheGroupLimitArrivesWholeInOrderNothingInsideRetryAfter) {
  tgpeers::Limit(port, 2, 2000);
  Sender sender(api(), {.ratePerMinute = 0});
  // 1,000 units per line: four lines fill a message.
  auto lines = numbered("burst line ", 30, 1000);
  ::testing::internal::CaptureStderr();
  for (auto& l : lines) sender.Relay(kChat, l);
  bool all = linesArrive(lines.size());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all) << delivered().lines.size();
  tgpeers::Delivered d = delivered();
  EXPECT_EQ(d.lines, lines);
  EXPECT_EQ(d.early, 0);
  EXPECT_GT(d.refused429, 0);
  // As few messages as fit: the first line alone (nothing waited yet), then
  // full messages.
  EXPECT_LE(d.texts.size(), 1u + (lines.size() - 1 + 3) / 4 + 1);
  EXPECT_THAT(log, HasSubstr("level=warning"));
  EXPECT_THAT(log, HasSubstr("retry_after="));
  EXPECT_EQ(sender.Drain(1s), 0u);
}

// Both kinds of outage: connections dropped, and requests accepted and never
// answered (the client's time limit ends them). Every line arrives
// afterwards, in order, once.
TEST_F(Delivery, OutagesLoseNothingAndKeepOrder) {
  for (const char* mode : {"drop", "hang"}) {
    SCOPED_TRACE(mode);
    tgpeers::Reset(port);
    Sender sender(api(1s), {.ratePerMinute = 0});
    sender.Relay(kChat, "before");
    ASSERT_TRUE(linesArrive(1));
    tgpeers::Outage(port, mode, {"sendMessage"});
    std::vector<std::string> want{"before"};
    for (auto& l : numbered(std::string(mode) + " ", 6)) {
      sender.Relay(kChat, l);
      want.push_back(l);
      std::this_thread::sleep_for(100ms);  // steady chat during the outage
    }
    int before = attempts();
    ASSERT_TRUE(tgpeers::WaitFor([&] { return attempts() >= before + 1; }, 10s));
    EXPECT_EQ(delivered().lines.size(), 1u);
    tgpeers::Outage(port, "none");
    ASSERT_TRUE(linesArrive(want.size())) << ::testing::PrintToString(delivered().lines);
    EXPECT_EQ(delivered().lines, want);
  }
}

TEST_F(Delivery, RefusedMessageIsLoggedWithTheDescriptionAndTheNextGoes) {
  tgpeers::Script(port, "sendMessage", 403,
                  R"({"ok":false,"error_code":403,"description":"Forbidden: bot was kicked from the group chat"})");
  Sender sender(api(), {.ratePerMinute = 0});
  ::testing::internal::CaptureStderr();
  sender.Relay(kChat, "refused");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return attempts() == 1; }));
  sender.Relay(kChat, "next");
  bool arrived = linesArrive(1);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(delivered().lines, std::vector<std::string>{"next"});
  EXPECT_EQ(attempts(), 2);  // the refused message is not sent again
  EXPECT_THAT(log, HasSubstr("level=error"));
  EXPECT_THAT(log, HasSubstr("Forbidden: bot was kicked from the group chat"));
}

// Texts over Telegram's 4,096 characters: an answer split between names,
// and a long relayed line cut to one message; the fixture refuses anything
// longer, as Telegram does.
TEST_F(Delivery, TextsOverTheLimitArriveSplit) {
  Sender sender(api(), {.ratePerMinute = 0});
  std::string answer = "当前在线玩家：\n";
  for (int i = 0; i < 700; ++i) answer += "Player_" + std::to_string(i) + "\n";
  std::string longLine = "公告：" + std::string(9000, 'x');
  sender.Answer(77, answer);
  sender.Relay(kChat, longLine);
  EXPECT_EQ(sender.Drain(20s), 0u);

  std::string joined;
  auto answers = tgpeers::DeliveredTexts(port, "77").texts;
  ASSERT_GT(answers.size(), 1u);
  for (auto& t : answers) {
    EXPECT_THAT(t, ::testing::EndsWith(t == answers.back() ? "\n" : "")) << t;
    joined += t + (&t == &answers.back() ? "" : "\n");
  }
  EXPECT_EQ(joined, answer);
  auto relayed = delivered().texts;
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(text::UTF16Length(relayed[0]), kMaxMessageUnits);
  EXPECT_EQ(relayed[0], longLine.substr(0, relayed[0].size() - 3) + "…");
  for (auto& r : tgpeers::RequestsOf(port, "sendMessage")) EXPECT_EQ(r["status"], 200) << r["fields"]["text"];
}

// A backlog past its bound while Telegram is unreachable: the oldest lines go,
// one notice says how many, and the rest arrive in order.
TEST_F(Delivery, BacklogPastTheBoundDropsTheOldestAndSaysSo) {
  Sender sender(api(), {.ratePerMinute = 0, .maxBacklogBytes = 2000});
  tgpeers::Outage(port, "drop", {"sendMessage"});
  auto lines = numbered("backlog line ", 300);  // about 5 KB
  for (auto& l : lines) sender.Relay(kChat, l);
  EXPECT_GT(sender.Undelivered(), 0u);
  tgpeers::Outage(port, "none");
  ASSERT_EQ(sender.Drain(20s), 0u);
  auto got = delivered().lines;
  // What was taken before the bound was reached, the notice, then the newest.
  const std::regex notice("（(\\d+) 条游戏消息因积压未转发）");
  auto at = std::find_if(got.begin(), got.end(), [&](const std::string& l) { return std::regex_match(l, notice); });
  ASSERT_NE(at, got.end()) << ::testing::PrintToString(got);
  std::smatch m;
  std::regex_match(*at, m, notice);
  size_t kept = static_cast<size_t>(at - got.begin());
  size_t dropped = std::stoul(m[1]);
  ASSERT_GT(dropped, 0u);
  ASSERT_EQ(kept + dropped + static_cast<size_t>(got.end() - at - 1), lines.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), at), std::vector<std::string>(lines.begin(), lines.begin() + kept));
  EXPECT_EQ(std::vector<std::string>(at + 1, got.end()),
            std::vector<std::string>(lines.begin() + static_cast<long>(kept + dropped), lines.end()));
}

// Texts handed over before the client exists wait for it; bytes that are
// not UTF-8 are repaired, so the fixture (strict, like Telegram) takes them.
TEST_F(Delivery, TextsWaitForTheClientAndAreMadeValidUTF8) {
  Sender sender(nullptr, {.ratePerMinute = 0});
  sender.Relay(kChat, "early \xe4\xbd line");
  sender.Answer(77, "answer \xff");
  EXPECT_EQ(sender.Drain(300ms), 2u);
  EXPECT_EQ(attempts(), 0);
  sender.Attach(api());
  EXPECT_EQ(sender.Drain(20s), 0u);
  EXPECT_EQ(delivered().lines, std::vector<std::string>{"early \xef\xbf\xbd\xef\xbf\xbd line"});
  EXPECT_EQ(tgpeers::DeliveredTexts(port, "77").texts, std::vector<std::string>{"answer \xef\xbf\xbd"});
}

// A group upgraded to a supergroup: the refused message and every later one
// go to the new chat in order, the owner is told once, and texts still
// addressed to the old id follow.
TEST_F(Delivery, UpgradedGroupTakesTheStreamAlong) {
  constexpr int64_t kNew = -1009990001;
  tgpeers::KnownChat(port, {{"id", kChat}, {"type", "group"}, {"migrate_to_chat_id", kNew}});
  std::vector<std::pair<int64_t, int64_t>> moves;
  std::mutex mu;
  Sender sender(api(), {.ratePerMinute = 0, .moved = [&](int64_t from, int64_t to) {
                          std::lock_guard lock(mu);
                          moves.emplace_back(from, to);
                        }});
  auto lines = numbered("moved ", 5);
  for (auto& l : lines) sender.Relay(kChat, l);
  ASSERT_EQ(sender.Drain(20s), 0u);
  sender.Relay(kChat, "later");
  ASSERT_EQ(sender.Drain(20s), 0u);
  lines.push_back("later");
  EXPECT_EQ(tgpeers::DeliveredTexts(port, std::to_string(kNew)).lines, lines);
  EXPECT_TRUE(delivered().texts.empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(moves, (std::vector<std::pair<int64_t, int64_t>>{{kChat, kNew}}));
}

// The supergroup already has a stream of its own when the group's first post
// fails (a command sent there was answered with a pointer to the group): the
// group's lines and the supergroup's answers all arrive there, each once.
TEST_F(Delivery, UpgradedGroupJoinsTheLiveStreamOfTheSupergroup) {
  constexpr int64_t kNew = -1009990002;
  tgpeers::KnownChat(port, {{"id", kChat}, {"type", "group"}, {"migrate_to_chat_id", kNew}});
  // Paced, so that the supergroup's stream outlives its first answer.
  Sender sender(api(), {.ratePerMinute = 20});
  sender.Answer(kNew, "answer 1");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !tgpeers::DeliveredTexts(port, std::to_string(kNew)).texts.empty(); }));
  auto lines = numbered("group ", 5);
  for (auto& l : lines) sender.Relay(kChat, l);
  sender.Answer(kNew, "answer 2");  // in flight while the group's post is refused
  ASSERT_EQ(sender.Drain(20s), 0u);
  sender.Relay(kChat, "later");
  ASSERT_EQ(sender.Drain(20s), 0u);

  std::vector<std::string> got = tgpeers::DeliveredTexts(port, std::to_string(kNew)).lines;
  std::vector<std::string> want = {"answer 1", "answer 2"};
  want.insert(want.end(), lines.begin(), lines.end());
  want.push_back("later");
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want) << "every line once";
  // The group's lines keep their order.
  std::vector<std::string> relayed;
  std::copy_if(got.begin(), got.end(), std::back_inserter(relayed), [](const std::string& l) { return l.rfind("answer", 0) != 0; });
  lines.push_back("later");
  EXPECT_EQ(relayed, lines);
  EXPECT_TRUE(delivered().texts.empty());
}

}  // namespace
}  // namespace services::tgbot
