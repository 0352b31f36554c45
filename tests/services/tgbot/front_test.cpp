// Commands end to end: updates fed to the local Bot API, fetched by the
// poller through tinyproxy, handled against a real SQLite file, answered
// through the proxy again.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/user.h"
#include "peers_env.h"
#include "services/tgbot/tgbot.h"
#include "support/temp_store.h"

namespace services::tgbot {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr int64_t kGroup = -1001234;

struct Sender {
  int64_t id;
  const char* userName;  // nullptr: the user has none
  const char* lastName = nullptr;
};

json message(const Sender& from, int64_t chat, const std::string& text, int64_t cmdLength) {
  json f = {{"id", from.id}, {"is_bot", false}, {"first_name", "F"}};
  if (from.userName) f["username"] = from.userName;
  if (from.lastName) f["last_name"] = from.lastName;
  json m = {{"message_id", 1}, {"from", f}, {"chat", {{"id", chat}, {"type", chat < 0 ? "supergroup" : "private"}}},
            {"text", text}};
  if (cmdLength > 0) m["entities"] = json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", cmdLength}}});
  return {{"message", m}};
}

// The length of the command entity: up to the first blank.
int64_t cmdLen(const std::string& text) {
  if (text.empty() || text[0] != '/') return 0;
  return static_cast<int64_t>(text.find(' ') == std::string::npos ? text.size() : text.find(' '));
}

class Front_ : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = peers.client(peers.httpProxy());
    ASSERT_TRUE(api->GetMe());
    auto front = std::make_shared<const Front>(Front{
        .groupID = kGroup,
        .botName = api->Self().userName,
        .answer = [api](int64_t chat, std::string_view text, int64_t thread) {
          (void)api->SendMessage(chat, text, thread);
        },
        .talk = [this](const std::string& s) {
          std::lock_guard lock(mu);
          if (talkFails) return base::Error("no game session");
          talked.push_back(s);
          return base::Error();
        },
        .players = [] { return std::vector<std::string>{"Alice", "Bob"}; },
        .store = &store.db()});
    poller = std::make_shared<UpdatePoller>(api);
    poller->Start();
    serving = std::thread([front, p = poller] { Serve(front, *p); });
  }
  void TearDown() override {
    poller->Stop();
    serving.join();
  }

  std::vector<json> sent() { return tgpeers::RequestsOf(port, "sendMessage"); }

  // Sends one message and waits until the number of answers reaches `answers`.
  void say(const Sender& from, int64_t chat, const std::string& text, size_t answers) {
    tgpeers::FeedUpdates(port, json::array({message(from, chat, text, cmdLen(text))}));
    ASSERT_TRUE(tgpeers::WaitFor([&] { return sent().size() >= answers; })) << text;
  }
  // Sends one command and returns its answer (chat id, text).
  std::pair<std::string, std::string> ask(const Sender& from, int64_t chat, const std::string& text) {
    size_t before = sent().size();
    say(from, chat, text, before + 1);
    json f = sent().at(before)["fields"];
    EXPECT_EQ(f["entities"], "null");
    return {f["chat_id"].get<std::string>(), f.value("text", "")};
  }

  std::string file() const { return store.file().string(); }

  support::TempStore store{"front"};
  testing::Peers peers;
  int port = peers.botapi.port();
  std::shared_ptr<UpdatePoller> poller;
  std::thread serving;
  std::mutex mu;
  std::vector<std::string> talked;
  bool talkFails = false;
};

std::vector<std::pair<std::string, bool>> rowsOf(const std::string& file, int64_t tgID) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select mc_name, deleted_at is null from users where tg_id = ? order by id", -1, &st,
                     nullptr);
  sqlite3_bind_int64(st, 1, tgID);
  std::vector<std::pair<std::string, bool>> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int(st, 1) != 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void exec(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

using Answer = std::pair<std::string, std::string>;
const std::string group = std::to_string(kGroup);

TEST_F(Front_, BindTellsTheTruthAndUnbindThenRebindMakesANewRow) {
  Sender steve{501, "steve_tg"};
  EXPECT_EQ(ask(steve, kGroup, "/bind Steve"), (Answer{group, "绑定成功，你的MCID是Steve"}));
  EXPECT_EQ(ask(steve, kGroup, "/bind Alex"), (Answer{group, "你已经绑定过了，你的MCID是Steve"}));
  EXPECT_EQ(rowsOf(file(), 501), (std::vector<std::pair<std::string, bool>>{{"Steve", true}}));
  auto u = models::GetUserByTGID(store.db(), 501);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Status, models::StatusBound);

  EXPECT_EQ(ask(steve, kGroup, "/unbind"), (Answer{group, "解绑成功"}));
  EXPECT_EQ(ask(steve, kGroup, "/unbind"), (Answer{group, "你还没有绑定"}));
  EXPECT_EQ(ask(steve, kGroup, "/bind@CRAFT_bot Alex"), (Answer{group, "绑定成功，你的MCID是Alex"}));
  EXPECT_EQ(rowsOf(file(), 501), (std::vector<std::pair<std::string, bool>>{{"Steve", false}, {"Alex", true}}));

  // Names no player can have are refused and store nothing.
  Sender quiet{502, "quiet"};
  for (const char* text : {"/bind", "/bind Steve Jobs", "/bind abcdefghijklmnopq", "/bind 史蒂夫", "/bind §cSteve"}) {
    EXPECT_EQ(ask(quiet, kGroup, text), (Answer{group, "绑定失败：无效的游戏名"})) << text;
  }
  EXPECT_TRUE(rowsOf(file(), 502).empty());
  EXPECT_EQ(ask(quiet, kGroup, "/bind .Bedrock_1 "), (Answer{group, "绑定成功，你的MCID是.Bedrock_1"}));
  EXPECT_EQ(rowsOf(file(), 502), (std::vector<std::pair<std::string, bool>>{{".Bedrock_1", true}}));
}

TEST_F(Front_, StoreFailureIsReportedAsSuch) {
  Sender s{601, "s"};
  exec(file(), "alter table users rename to users_away");
  Answer bind = ask(s, kGroup, "/bind Steve");
  Answer unbind = ask(s, kGroup, "/unbind");
  exec(file(), "alter table users_away rename to users");
  EXPECT_EQ(bind, (Answer{group, "绑定失败"}));
  // A store that cannot answer is not "not bound".
  EXPECT_EQ(unbind, (Answer{group, "解绑失败"}));
  EXPECT_TRUE(rowsOf(file(), 601).empty());
}

TEST_F(Front_, OutsideTheGroupOnlyTheIdIsLoggedAndAPointerAnswered) {
  Sender stranger{701, "stranger"};
  ::testing::internal::CaptureStderr();
  Answer privateBind = ask(stranger, 701, "/bind Steve");
  Answer otherGroup = ask(stranger, -999, "/talk hi");
  Answer list = ask(stranger, 701, "/list");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(privateBind, (Answer{"701", "请在群组中发送此命令"}));
  EXPECT_EQ(otherGroup, (Answer{"-999", "请在群组中发送此命令"}));
  EXPECT_EQ(list, (Answer{"701", "请在群组中发送此命令"}));
  EXPECT_TRUE(rowsOf(file(), 701).empty());
  EXPECT_TRUE(talked.empty());
  for (const char* line : {"[stranger] /bind Steve", "id is 701", "[stranger] /talk hi", "id is -999"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(Front_, TalkListAndWhatIsIgnored) {
  Sender carol{801, "carol"};
  Sender noName{802, nullptr};
  ::testing::internal::CaptureStderr();
  // Nothing of these is answered: wrong case, not at the start, plain text,
  // an edited message, a callback query.
  for (const char* text : {"/LIST", "/List", "hello /list", "hello"}) {
    tgpeers::FeedUpdates(port, json::array({message(carol, kGroup, text, text[0] == '/' ? 5 : 0)}));
  }
  json notMessages = json::array(
      {{{"edited_message", message(carol, kGroup, "/list", 5)["message"]}},
       {{"callback_query", {{"id", "1"}, {"from", {{"id", 801}}}, {"data", "x"}}}},
       {{"channel_post", message(carol, kGroup, "/list", 5)["message"]}}});
  tgpeers::FeedUpdates(port, notMessages);
  say(carol, kGroup, "/talk hello world", 0);
  EXPECT_EQ(ask(noName, kGroup, "/talk"), (Answer{group, "用法：/talk 消息内容"}));
  say(noName, kGroup, "/talk 你好", 0);
  // A command for another bot is not ours; ours is, in any letter case.
  say(carol, kGroup, "/list@someone_else_bot", 0);
  say(carol, kGroup, "/talk@someone_else_bot not for us", 0);
  EXPECT_EQ(ask(carol, kGroup, "/list@Craft_Bot"), (Answer{group, "当前在线玩家：\nAlice\nBob\n"}));
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    std::lock_guard lock(mu);
    return talked.size() == 2;
  }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent().size(), 2u);
  std::sort(talked.begin(), talked.end());
  EXPECT_EQ(talked, (std::vector<std::string>{"F: 你好", "carol: hello world"}));
  EXPECT_THAT(log, HasSubstr("[carol] /LIST"));
  EXPECT_THAT(log, HasSubstr("[] /talk 你好"));
  // Only the four commands log the chat id: /talk three times, /list once.
  size_t ids = 0;
  for (size_t p = log.find("id is " + group); p != std::string::npos; p = log.find("id is " + group, p + 1)) ++ids;
  EXPECT_EQ(ids, 4u);
}

// /talk hands the game one clean line at a time, in order, and tells the
// group what it could not send.
TEST_F(Front_, TalkSendsCleanLinesAndSaysWhatWasNotSent) {
  Sender dan{901, nullptr, "Dee"};
  say(dan, kGroup, "/talk one\n\ntwo\tthree\x1b[31m §4red", 0);
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    std::lock_guard lock(mu);
    return talked.size() == 2;
  }));
  EXPECT_EQ(ask(dan, kGroup, "/talk 1\n2\n3\n4\n5\n6\n7"), (Answer{group, "消息过长，只发送了前 5 行"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(talked, (std::vector<std::string>{"F Dee: one", "F Dee: two three[31m 4red", "F Dee: 1", "F Dee: 2",
                                                "F Dee: 3", "F Dee: 4", "F Dee: 5"}));
    talkFails = true;
  }
  EXPECT_EQ(ask(dan, kGroup, "/talk hello"), (Answer{group, "游戏服务器未连接，消息未发送"}));
}

}  // namespace
}  // namespace services::tgbot
