// /bind and /unbind against bans and names that another user holds, run
// through the command handler on a real SQLite file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/user.h"
#include "services/tgbot/command.h"
#include "support/temp_store.h"

namespace services::tgbot {
namespace {

constexpr int64_t kGroup = -1009;

// Rows are seeded straight through the model with bindAs, so a test can begin from a status such
// as banned, while ask goes through HandleMessage on the same store.
class Bans : public ::testing::Test {
 protected:
  // The answer to `text` sent in the group by user `id`.
  std::string ask(int64_t id, const std::string& text) {
    // Stays empty if the handler sends no answer, and a later answer replaces an earlier one.
    std::string answer;
    Front f;
    f.groupID = kGroup;
    f.store = &store.db();
    f.answer = [&](int64_t, std::string_view t, int64_t) { answer = t; };
    Message m;
    m.from.emplace();
    m.from->id = id;
    m.from->userName = "u" + std::to_string(id);
    m.chat.id = kGroup;
    m.chat.type = "supergroup";
    m.text = text;
    // The entity must span the command word alone: "/bind BanOther" has its blank at 5, so the
    // length is 5, while "/unbind" has none and its whole 7 characters count.
    const size_t blank = text.find(' ');
    m.entities.push_back({.type = "bot_command", .offset = 0,
                          .length = static_cast<int64_t>(blank == std::string::npos ? text.size() : blank)});
    HandleMessage(f, m);
    return answer;
  }

  // Returns void because ASSERT_TRUE needs it; a failure here leaves only this helper, and the
  // calling test goes on.
  void bindAs(int64_t id, const std::string& name, int64_t status) {
    models::User u;
    u.MCName = name;
    u.Status = status;
    ASSERT_TRUE(models::CreateUserIfNotExist(store.db(), id, u).ok());
  }

  support::TempStore store{"bans"};
};

TEST_F(Bans, ABanHoldsAndANameHasOneLiveOwner) {
  bindAs(9101, "BanKeeper", models::StatusBanned);
  bindAs(9102, "BanTaken", models::StatusBound);
  bindAs(9103, "BanFreed", models::StatusBound);
  ASSERT_TRUE(models::GetUserByTGID(store.db(), 9103)->Delete(store.db(), 9103).ok());

  // The cases share one store and depend on their order: 9104 is refused twice before it binds
  // "bantaken", and 9102 has to unbind before 9106 can take "BanTaken".
  struct Case {
    const char* what;
    int64_t user;
    std::string text;
    std::string answer;
  } cases[] = {
      {"a banned binding stays", 9101, "/unbind", "解绑失败：该绑定已被封禁"},
      {"a banned user keeps the banned name", 9101, "/bind BanOther", "你已经绑定过了，你的MCID是BanKeeper"},
      {"nobody else takes a banned name", 9104, "/bind BanKeeper", "绑定失败：该游戏名已被其他用户绑定"},
      {"nobody else takes a bound name", 9104, "/bind BanTaken", "绑定失败：该游戏名已被其他用户绑定"},
      {"names compare exactly", 9104, "/bind bantaken", "绑定成功，你的MCID是bantaken"},
      {"an unbound name is free again", 9105, "/bind BanFreed", "绑定成功，你的MCID是BanFreed"},
      {"the owner's own /bind is answered as before", 9102, "/bind BanTaken", "你已经绑定过了，你的MCID是BanTaken"},
      {"a binding that is not banned unbinds", 9102, "/unbind", "解绑成功"},
      {"and its name is free then", 9106, "/bind BanTaken", "绑定成功，你的MCID是BanTaken"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.user, c.text), c.answer) << c.what;

  // The answers alone would not show a changed row, so the stored name, status and owner are read
  // back.
  auto banned = models::GetUserByTGID(store.db(), 9101);
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->MCName, "BanKeeper");
  EXPECT_EQ(banned->Status, models::StatusBanned);
  EXPECT_EQ(models::GetUserByMCName(store.db(), "BanKeeper")->TGID, 9101);
  EXPECT_EQ(models::GetUserByTGID(store.db(), 9104)->MCName, "bantaken");
}

}  // namespace
}  // namespace services::tgbot
