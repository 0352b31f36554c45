// The group as it really lives, against a Bot API fixture that behaves like
// Telegram (strict UTF-8, refusals, a group upgraded to a supergroup, forum
// topics, message dates) and through a real proxy: nothing is lost beyond a
// line Telegram refuses itself.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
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

constexpr int64_t kSupergroup = -1002003004005;

// A message update from alice in `chat`; `extra` is merged into the message
// (a date, a topic ...). A leading "/word" is marked as a bot command.
json update(int64_t chat, const std::string& text, const json& extra = json::object()) {
  static int next = 1000;
  json msg = {{"message_id", ++next},
              {"from", {{"id", 7}, {"is_bot", false}, {"first_name", "alice"}, {"username", "alice"}}},
              {"chat", {{"id", chat}, {"type", "supergroup"}}},
              {"text", text}};
  if (text.rfind('/', 0) == 0) {
    size_t end = text.find(' ');
    msg["entities"] = json::array(
        {{{"type", "bot_command"}, {"offset", 0}, {"length", end == std::string::npos ? text.size() : end}}});
  }
  msg.update(extra);
  return {{"message", msg}};
}

std::vector<std::string> systemLines(Service& s, const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(prefix + " " + std::to_string(i));
    s.system({{"text", out.back()}});
  }
  return out;
}

// The accepted lines of a chat (and topic: "" for none) that start with `prefix`.
std::vector<std::string> linesIn(int port, int64_t chat, const std::string& prefix, const std::string& thread = "") {
  std::vector<std::string> out;
  for (const std::string& t : tgpeers::AcceptedIn(port, std::to_string(chat), thread)) {
    size_t from = 0;
    for (;;) {
      size_t nl = t.find('\n', from);
      std::string line = t.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  return out;
}

bool started(Service& s, size_t logins = 1) {
  return s.loggedIn(logins) &&
         tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; }, 20s);
}

// One line with broken bytes and one line Telegram refuses for its text,
// each inside a burst: every other line arrives, in order, and only the
// refused line is lost (logged with Telegram's description).
TEST(GroupE2E, BadBytesAndARefusedLineCostOnlyThemselves) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  // Slow answers, so that a burst waits and goes out merged.
  tgpeers::Delay(port, "sendMessage", 150);
  tgpeers::RefuseMatching(port, "refuse me", "Bad Request: message must be non-empty");

  std::vector<std::string> want = systemLines(s, "bytes", 5);
  s.system({{"text", "bytes odd \x1b\xe4\xbd\xa0 line"}});
  for (auto& l : systemLines(s, "bytes later", 5)) want.push_back(l);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kGroup, "bytes").size() >= want.size() + 1; }, 20s))
      << ::testing::PrintToString(linesIn(port, kGroup, "bytes")) << s.log();
  std::vector<std::string> got = linesIn(port, kGroup, "bytes");
  std::erase_if(got, [](const std::string& l) { return l.rfind("bytes odd", 0) == 0; });
  EXPECT_EQ(got, want);
  EXPECT_THAT(linesIn(port, kGroup, "bytes odd"), ::testing::ElementsAre(::testing::HasSubstr("你 line")));

  std::vector<std::string> seq;
  for (int i = 0; i < 20; ++i) {
    std::string line = i == 12 ? "seq refuse me" : "seq " + std::to_string(i);
    s.system({{"text", line}});
    if (i != 12) seq.push_back(line);
  }
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kGroup, "seq").size() >= seq.size(); }, 30s))
      << s.log();
  EXPECT_EQ(linesIn(port, kGroup, "seq"), seq);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("refused a game line") != std::string::npos; })) << s.log();
  std::string log = s.log();
  EXPECT_THAT(log, HasSubstr("message must be non-empty"));
  EXPECT_THAT(log, HasSubstr("seq refuse me"));
  EXPECT_THAT(log, Not(HasSubstr("strings must be encoded in UTF-8")));
}

// The group becomes a supergroup: the line that met the 400 and every later
// one arrive there, commands from there are answered there, and a restart
// with the old GROUP_ID goes straight to the new chat and says so.
TEST(GroupE2E, UpgradedGroupIsFollowedAndRemembered) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  tgpeers::KnownChat(port, {{"id", kGroup}, {"type", "group"}, {"title", "Our Server"}, {"is_forum", false},
                            {"status", "member"}, {"can_send_messages", true}, {"migrate_to_chat_id", kSupergroup}});
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  std::vector<std::string> want = systemLines(s, "moving", 5);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kSupergroup, "moving").size() >= want.size(); }))
      << s.log();
  EXPECT_EQ(linesIn(port, kSupergroup, "moving"), want);
  EXPECT_TRUE(tgpeers::AcceptedIn(port, std::to_string(kGroup), "").empty());

  tgpeers::FeedUpdates(port, json::array({update(kSupergroup, "/list")}));
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    for (auto& t : tgpeers::AcceptedIn(port, std::to_string(kSupergroup), "")) {
      if (t.rfind("当前在线玩家：", 0) == 0) return true;
    }
    return false;
  })) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("Set GROUP_ID=" + std::to_string(kSupergroup)));

  s.signal(SIGTERM);
  ASSERT_EQ(s.wait(15s), 0) << s.log();
  size_t oldTries = tgpeers::RequestsOf(port, "sendMessage").size();
  s.start();
  ASSERT_TRUE(started(s, 2)) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("level=warn"));
  EXPECT_THAT(s.log(), HasSubstr("Set GROUP_ID=" + std::to_string(kSupergroup)));
  s.system({{"text", "moving after the restart"}});
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kSupergroup, "moving after").size() == 1; })) << s.log();
  auto sends = tgpeers::RequestsOf(port, "sendMessage");
  for (size_t i = oldTries; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i]["fields"]["chat_id"], std::to_string(kSupergroup)) << sends[i].dump();
  }
}

// The supergroup has a stream of its own when the group's first post meets
// the move: a /list sent there before the move was known was answered with
// a pointer to the group, and pacing keeps that stream alive. Every group
// line arrives in the supergroup once, in order, and so does every answer.
TEST(GroupE2E, UpgradedGroupJoinsTheLiveStreamOfTheSupergroup) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  tgpeers::KnownChat(port, {{"id", kGroup}, {"type", "group"}, {"title", "Our Server"}, {"is_forum", false},
                            {"status", "member"}, {"can_send_messages", true}, {"migrate_to_chat_id", kSupergroup}});
  s.extraEnv = {"GROUP_RATE=20"};
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  const std::string super = std::to_string(kSupergroup);
  tgpeers::FeedUpdates(port, json::array({update(kSupergroup, "/list")}));
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !tgpeers::AcceptedIn(port, super, "").empty(); })) << s.log();
  std::vector<std::string> want = systemLines(s, "moving", 5);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kSupergroup, "moving").size() >= want.size(); }))
      << s.log();
  tgpeers::FeedUpdates(port, json::array({update(kSupergroup, "/list")}));
  want.push_back("moving on");
  s.system({{"text", want.back()}});
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kSupergroup, "moving").size() >= want.size(); }))
      << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return tgpeers::AcceptedIn(port, super, "").size() >= 3; })) << s.log();
  EXPECT_EQ(linesIn(port, kSupergroup, "moving"), want);
  std::vector<std::string> answers;
  for (const std::string& t : tgpeers::AcceptedIn(port, super, "")) {
    if (t.rfind("moving", 0) != 0) answers.push_back(t);
  }
  EXPECT_THAT(answers, ::testing::ElementsAre("请在群组中发送此命令", ::testing::StartsWith("当前在线玩家：")));
  EXPECT_TRUE(tgpeers::AcceptedIn(port, std::to_string(kGroup), "").empty());
}

// Commands for another bot are not ours; /talk and /list from before a
// downtime are not run (the group hears how many /talk were not sent), a
// stale /bind still is, and fresh commands run.
TEST(GroupE2E, OtherBotsAndStaleCommands) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  const json stale = {{"date", -2 * 3600}};  // two hours before now
  tgpeers::FeedUpdates(port, json::array({update(kGroup, "/talk stale one", stale), update(kGroup, "/list", stale),
                                          update(kGroup, "/talk stale two", stale),
                                          update(kGroup, "/bind Steve", stale)}));
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  ASSERT_TRUE(s.posted("机器人离线期间的 2 条 /talk 未发送")) << s.log();
  ASSERT_TRUE(s.posted("绑定成功，你的MCID是Steve")) << s.log();

  tgpeers::FeedUpdates(port, json::array({update(kGroup, "/talk@other_bot not ours"),
                                          update(kGroup, "/talk@Craft_Bot ours"), update(kGroup, "/talk fresh")}));
  std::vector<json> lines;
  ASSERT_TRUE(tgpeers::WaitFor([&] { return (lines = s.sent("chat_message")).size() >= 2; })) << s.log();
  s.sent("chat_message", 500ms);
  std::vector<std::string> texts;
  for (auto& l : s.sent("chat_message")) texts.push_back(l.value("message", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"alice: ours", "alice: fresh"}));
  for (const std::string& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("当前在线玩家")));
  EXPECT_THAT(s.log(), HasSubstr("it is not run"));
}

// A 100,000-character server line takes one message, and /list on a server
// of 5,000 players at most three.
TEST(GroupE2E, LongContentNeverFloodsTheGroup) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  std::vector<std::pair<int, std::string>> players;
  for (int i = 0; i < 5000; ++i) players.emplace_back(100 + i, "p" + std::to_string(i));
  s.listPlayers(players);
  s.system({{"text", "long " + std::string(100000, 'x')}});
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !linesIn(port, kGroup, "long ").empty(); })) << s.log();
  s.system({{"text", "after the long line"}});
  ASSERT_TRUE(s.posted("after the long line")) << s.log();
  std::vector<std::string> longLines = linesIn(port, kGroup, "long ");
  ASSERT_EQ(longLines.size(), 1u);
  EXPECT_TRUE(longLines[0].ends_with("…"));
  EXPECT_THAT(linesIn(port, kGroup, "xxxxxxxx"), ::testing::IsEmpty());

  // The tab list came before the last line, so it is complete now.
  size_t before = tgpeers::AcceptedIn(port, std::to_string(kGroup), "").size();
  s.say(7, "alice", "/list");
  ASSERT_TRUE(s.posted("……共 5000 人")) << s.log();
  s.sent("", 500ms);
  auto answer = tgpeers::AcceptedIn(port, std::to_string(kGroup), "");
  ASSERT_GT(answer.size(), before);
  EXPECT_LE(answer.size() - before, 3u);
  EXPECT_THAT(answer[before], ::testing::StartsWith("当前在线玩家：\n"));
}

// Feeds alice's `texts` to the running service while a connection of the
// test holds the database, so that the "/bind Steve" among them waits for
// it. Returns that connection once the /bind is being handled (null on a
// failure, which is reported).
sqlite3* bindWaitingForTheDatabase(Service& s, const std::vector<std::string>& texts) {
  sqlite3* lock = nullptr;
  if (sqlite3_open(s.db().c_str(), &lock) != SQLITE_OK ||
      sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot hold the database: " << sqlite3_errmsg(lock);
    sqlite3_close(lock);
    return nullptr;
  }
  json updates = json::array();
  for (const std::string& t : texts) updates.push_back(update(kGroup, t));
  tgpeers::FeedUpdates(s.botapi.port(), updates);
  if (!tgpeers::WaitFor([&] { return s.log().find("[alice] /bind Steve") != std::string::npos; })) {
    ADD_FAILURE() << "the /bind was not handled: " << s.log();
  }
  return lock;
}

void release(sqlite3* lock) {
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
}

// Commands queued at a stop are neither run nor confirmed: after the
// restart they run.
TEST(GroupE2E, CommandsQueuedAtAStopRunAfterTheRestart) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  // A /bind that waits for the database holds the commands behind it.
  sqlite3* lock = bindWaitingForTheDatabase(s, {"/bind Steve", "/talk queued one", "/talk queued two"});
  ASSERT_NE(lock, nullptr);
  s.signal(SIGTERM);
  s.wait(20s);
  release(lock);
  EXPECT_TRUE(s.sent("chat_message").empty());

  s.start();
  ASSERT_TRUE(started(s, 2)) << s.log();
  std::vector<json> lines;
  ASSERT_TRUE(tgpeers::WaitFor([&] { return (lines = s.sent("chat_message")).size() >= 2; }, 15s)) << s.log();
  EXPECT_EQ(lines[0]["message"], "alice: queued one");
  EXPECT_EQ(lines[1]["message"], "alice: queued two");
  ASSERT_TRUE(s.posted("绑定成功，你的MCID是Steve")) << s.log();
}

// A stop in the middle of a batch: the command in hand is finished and
// confirmed with those before it, within the stop's time, before the process
// ends; only the commands not started stay for the restart, and none runs
// twice.
TEST(GroupE2E, StopConfirmsWhatWasHandledBeforeItEnds) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  // The /bind waits for the database when the stop comes, and gets it then.
  sqlite3* lock = bindWaitingForTheDatabase(s, {"/talk handled first", "/bind Steve", "/list"});
  ASSERT_NE(lock, nullptr);
  s.signal(SIGTERM);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Stopping on SIGTERM") != std::string::npos; })) << s.log();
  release(lock);
  ASSERT_EQ(s.wait(10s), 0) << s.log();
  EXPECT_TRUE(s.posted("绑定成功，你的MCID是Steve", 0ms)) << s.log();
  // Only the command not started still waits at Telegram.
  const std::string peek = "timeout=0";
  json left = json::parse(tgpeers::Direct(port, std::string("/bot") + kToken + "/getUpdates", &peek));
  ASSERT_EQ(left["result"].size(), 1u) << left.dump() << s.log();
  EXPECT_EQ(left["result"][0]["message"]["text"], "/list");

  s.start();
  ASSERT_TRUE(started(s, 2)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    for (const std::string& p : s.posts()) {
      if (p.rfind("当前在线玩家：", 0) == 0) return true;
    }
    return false;
  }, 15s)) << s.log();
  EXPECT_FALSE(s.posted("你已经绑定过了，你的MCID是Steve", 1s)) << "the /bind ran twice";
  std::vector<json> lines = s.sent("chat_message");
  ASSERT_EQ(lines.size(), 1u) << "the /talk ran twice";
  EXPECT_EQ(lines[0]["message"], "alice: handled first");
}

// Game lines from before getMe has answered wait for it, and all arrive.
TEST(GroupE2E, EarlyLinesWaitForTheClient) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  tgpeers::Delay(port, "getMe", 4000);
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  std::vector<std::string> want = systemLines(s, "early", 5);
  bool early = s.log().find("Authorized on account") == std::string::npos;
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kGroup, "early").size() >= want.size(); }, 20s))
      << s.log();
  EXPECT_EQ(linesIn(port, kGroup, "early"), want);
  if (!early) GTEST_SKIP() << "the game login took longer than getMe's delay";
}

// GROUP_TOPIC: relays land in the topic, answers in the topic of their
// command (or without one from General), and a topic deleted meanwhile is
// left for General once, with one error, losing nothing.
TEST(GroupE2E, ForumTopics) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  int port = s.botapi.port();
  json chat = {{"id", kGroup},       {"type", "supergroup"},        {"title", "Forum"},
               {"is_forum", true},   {"status", "member"},          {"can_send_messages", true},
               {"topics", {{"5", "open"}, {"7", "open"}}}};
  tgpeers::KnownChat(port, chat);
  s.extraEnv = {"GROUP_TOPIC=5"};
  s.start();
  ASSERT_TRUE(started(s)) << s.log();
  std::vector<std::string> want = systemLines(s, "topic", 3);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kGroup, "topic", "5").size() >= 3; })) << s.log();
  EXPECT_EQ(linesIn(port, kGroup, "topic", "5"), want);

  tgpeers::FeedUpdates(port, json::array({update(kGroup, "/list", {{"message_thread_id", 7}, {"is_topic_message", true}}),
                                          update(kGroup, "/list")}));
  auto answered = [&](const std::string& thread) {
    for (auto& t : tgpeers::AcceptedIn(port, std::to_string(kGroup), thread)) {
      if (t.rfind("当前在线玩家：", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(tgpeers::WaitFor([&] { return answered("7") && answered(""); })) << s.log();
  EXPECT_FALSE(answered("5"));

  chat["topics"]["5"] = "deleted";
  tgpeers::KnownChat(port, chat);
  std::vector<std::string> later = systemLines(s, "general", 3);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return linesIn(port, kGroup, "general").size() >= 3; })) << s.log();
  EXPECT_EQ(linesIn(port, kGroup, "general"), later);
  std::string log = s.log();
  size_t first = log.find("closed or deleted");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("closed or deleted", first + 1), std::string::npos) << "logged once";
  for (auto& r : tgpeers::RequestsOf(port, "sendMessage")) {
    EXPECT_NE(r["fields"].value("message_thread_id", ""), "1") << "General is sent without a thread id";
  }
}

}  // namespace
