#include "services/tgbot/command.h"

#include <gtest/gtest.h>

#include <ctime>

#include "services/tgbot/stream.h"
#include "text/utf8.h"

namespace services::tgbot {
namespace {

Message msg(std::string text, std::vector<MessageEntity> ents) {
  Message m;
  m.text = std::move(text);
  m.entities = std::move(ents);
  return m;
}

MessageEntity cmd(int64_t length, int64_t offset = 0) { return {"bot_command", offset, length}; }

TEST(ParseCommand, NameAndArguments) {
  struct Case {
    const char* label;
    Message m;
    const char* name;
    const char* args;
    const char* bot = "";
  };
  const Case cases[] = {
      {"plain", msg("/list", {cmd(5)}), "list", ""},
      {"arguments after one blank", msg("/talk hello world", {cmd(5)}), "talk", "hello world"},
      {"addressed to a bot", msg("/list@other_bot", {cmd(15)}), "list", "", "other_bot"},
      {"@bot then arguments", msg("/bind@my_bot Steve", {cmd(12)}), "bind", "Steve", "my_bot"},
      {"only one byte skipped", msg("/bind  Steve", {cmd(5)}), "bind", " Steve"},
      {"any byte is skipped", msg("/bindSteve", {cmd(5)}), "bind", "teve"},
      {"command alone with trailing blank", msg("/talk ", {cmd(5)}), "talk", ""},
      {"case is kept", msg("/LIST", {cmd(5)}), "LIST", ""},
      {"Chinese arguments", msg("/talk 你好", {cmd(5)}), "talk", "你好"},
      {"only the first entity counts", msg("/talk /list", {cmd(5), cmd(5, 6)}), "talk", "/list"},
      {"no entities", msg("/list", {}), "", ""},
      {"not at offset 0", msg("hi /talk x", {cmd(5, 3)}), "", ""},
      {"first entity not a command", msg("@someone /list", {{"mention", 0, 8}, cmd(5, 9)}), "", ""},
      {"length beyond the text", msg("/list", {cmd(9)}), "", ""},
      {"zero length", msg("/list", {cmd(0)}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Command got = ParseCommand(c.m);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.bot, c.bot);
  }
}

// Which messages run: commands addressed to another bot are ignored, /talk
// and /list older than five minutes are not run (bindings always are), and
// an answer goes to the topic its command came from.
TEST(HandleMessage, AddresseeStaleCommandsAndTopics) {
  struct Case {
    const char* label;
    std::string text;
    int64_t age;  // seconds before arrival; -1: no date
    bool topic;   // sent in forum topic 7
    Handled want;
    size_t talks;
    int64_t answerThread;  // -1: no answer
  };
  const int64_t now = std::time(nullptr);
  const Case cases[] = {
      {"fresh talk", "/talk hi", 10, false, Handled::Ran, 1, -1},
      {"ours, any letter case", "/talk@Our_BOT hi", 10, false, Handled::Ran, 1, -1},
      {"another bot's talk", "/talk@other_bot hi", 10, false, Handled::Ignored, 0, -1},
      {"another bot's list", "/list@other_bot", 10, false, Handled::Ignored, 0, -1},
      {"a name that only starts like ours", "/list@our_bot2", 10, false, Handled::Ignored, 0, -1},
      {"just within five minutes", "/talk hi", 300, false, Handled::Ran, 1, -1},
      {"stale talk", "/talk hi", 301, false, Handled::StaleTalk, 0, -1},
      {"stale list", "/list", 7200, false, Handled::Stale, 0, -1},
      {"no date: never stale", "/talk hi", -1, false, Handled::Ran, 1, -1},
      {"list answered in the group", "/list", 1, false, Handled::Ran, 0, 0},
      {"list answered in its topic", "/list", 1, true, Handled::Ran, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> talked;
    std::vector<int64_t> threads;
    Front f{.groupID = -5,
            .botName = "our_bot",
            .answer = [&](int64_t, std::string_view, int64_t thread) { threads.push_back(thread); },
            .talk = [&](const std::string& line) {
              talked.push_back(line);
              return base::Error();
            },
            .players = [] { return std::vector<std::string>{"Steve"}; }};
    size_t len = c.text.find(' ');
    Message m = msg(c.text, {cmd(static_cast<int64_t>(len == std::string::npos ? c.text.size() : len))});
    m.from = User{.id = 1, .firstName = "A", .userName = "a"};
    m.chat.id = -5;
    m.date = c.age < 0 ? 0 : now - c.age;
    m.threadID = 7;  // a reply thread outside a forum is not a topic
    m.isTopicMessage = c.topic;
    EXPECT_EQ(HandleMessage(f, m, now), c.want);
    EXPECT_EQ(talked.size(), c.talks);
    if (c.answerThread < 0) {
      EXPECT_TRUE(threads.empty());
    } else {
      EXPECT_EQ(threads, std::vector<int64_t>{c.answerThread});
    }
  }
}

// /list on a big server: at most three messages once the stream splits it,
// the names in order, and the total when they do not all fit.
TEST(ListAnswer, AtMostThreeMessagesWithTheTotal) {
  auto names = [](size_t n, std::string_view prefix) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
    return out;
  };
  EXPECT_EQ(ListAnswer({}), "当前在线玩家：\n");
  EXPECT_EQ(ListAnswer({"Steve", "Alex"}), "当前在线玩家：\nSteve\nAlex\n");
  struct Case {
    const char* label;
    std::vector<std::string> names;
    bool all;
  };
  const Case cases[] = {
      {"600 fit in three", names(600, "Player_"), true},
      {"5,000 do not", names(5000, "Player_"), false},
      {"long hostile names are cut", names(300, std::string(5000, 'x')), false},
      {"wide characters", names(3000, "玩家\xF0\x9F\x98\x80"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string answer = ListAnswer(c.names);
    std::vector<std::string> pieces = SplitText(answer);
    EXPECT_LE(pieces.size(), kMaxListMessages);
    std::vector<std::string> lines;
    for (const std::string& p : pieces) {
      EXPECT_LE(text::UTF16Length(p), kMaxMessageUnits);
      size_t from = 0;
      for (size_t nl; (nl = p.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(p.substr(from, nl - from));
      if (from < p.size()) lines.push_back(p.substr(from));
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "当前在线玩家：");
    std::string total = "……共 " + std::to_string(c.names.size()) + " 人";
    EXPECT_EQ(lines.back() == total, !c.all) << lines.back();
    // The names shown are the first ones, in order, each whole or cut with "…".
    size_t shown = lines.size() - (c.all ? 1 : 2);
    EXPECT_EQ(shown == c.names.size(), c.all);
    for (size_t i = 0; i < shown; ++i) {
      const std::string& got = lines[i + 1];
      if (got != c.names[i]) {
        EXPECT_TRUE(got.ends_with("…") && c.names[i].starts_with(got.substr(0, got.size() - 3))) << got;
      }
    }
    // Most of the room is used: a cap of three messages, not of a few names.
    if (!c.all) {
      EXPECT_GT(answer.size(), 2 * kMaxMessageUnits);
    }
  }
}

}  // namespace
}  // namespace services::tgbot
