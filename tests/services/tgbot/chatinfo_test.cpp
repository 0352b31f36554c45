// getChat and getChatMember answers, and the refusal that names the
// supergroup a group became.
#include <gtest/gtest.h>

#include "services/tgbot/botapi.h"

namespace {

namespace tg = services::tgbot;

TEST(DecodeGetChat, ReadsTheChat) {
  auto c = tg::DecodeGetChat(R"({"ok":true,"result":{"id":-1001,"type":"supergroup","title":"Our Server","is_forum":true}})");
  // The assertion stops the test on an error, so the lines below read the chat only when there is
  // one.
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->id, -1001);
  EXPECT_EQ(c->type, "supergroup");
  EXPECT_EQ(c->title, "Our Server");
  EXPECT_TRUE(c->isForum);
}

// One refusal can be looked at in two ways: as<APIError>() gives the code and as<ChatMigrated>()
// the new id, both from the same error. Each as() returns a pointer that is null when the error
// holds no such part, hence the null checks before the fields are read.
TEST(DecodeGetChat, RefusalsKeepTheirCodeAndAMigrationItsNewID) {
  auto migrated = tg::DecodeGetChat(
      R"({"ok":false,"error_code":400,"description":"Bad Request: group chat was upgraded to a supergroup chat","parameters":{"migrate_to_chat_id":-1009}})");
  ASSERT_FALSE(migrated);
  ASSERT_TRUE(migrated.error().is(tg::kAPIError));
  ASSERT_NE(migrated.error().as<tg::APIError>(), nullptr);
  EXPECT_EQ(migrated.error().as<tg::APIError>()->code, 400);
  ASSERT_NE(migrated.error().as<tg::ChatMigrated>(), nullptr);
  EXPECT_EQ(migrated.error().as<tg::ChatMigrated>()->newID, -1009);
  EXPECT_EQ(migrated.error().text(), "Bad Request: group chat was upgraded to a supergroup chat");

  auto kicked = tg::DecodeGetChat(R"({"ok":false,"error_code":403,"description":"Forbidden: bot was kicked from the group chat"})");
  ASSERT_FALSE(kicked);
  EXPECT_EQ(kicked.error().as<tg::APIError>()->code, 403);
  // This refusal has no parameters.migrate_to_chat_id, so only the API code is there to find.
  EXPECT_EQ(kicked.error().as<tg::ChatMigrated>(), nullptr);
}

// A string id, a number for is_forum, an array as result, no result and text that is not JSON all
// fail the decode. None of them counts as kAPIError, which is left to answers where the API itself
// refused, so a caller can tell the two apart.
TEST(DecodeGetChat, RefusesMembersOfTheWrongType) {
  for (const char* body : {R"({"ok":true,"result":{"id":"-1001"}})", R"({"ok":true,"result":{"is_forum":1}})",
                           R"({"ok":true,"result":[]})", R"({"ok":true})", "not json"}) {
    SCOPED_TRACE(body);
    auto c = tg::DecodeGetChat(body);
    ASSERT_FALSE(c);
    EXPECT_FALSE(c.error().is(tg::kAPIError));
  }
}

TEST(DecodeGetChatMember, ReadsStatusAndWhetherARestrictedMemberMaySend) {
  const struct {
    const char* body;
    const char* status;
    bool canSend;
  } cases[] = {
      {R"({"ok":true,"result":{"status":"administrator","user":{"id":4242,"is_bot":true,"first_name":"F"}}})", "administrator", true},
      {R"({"ok":true,"result":{"status":"restricted","can_send_messages":false,"user":{"id":4242}}})", "restricted", false},
      {R"({"ok":true,"result":{"status":"restricted","can_send_messages":true,"user":{"id":4242}}})", "restricted", true},
      // Only a restricted member's flag counts.
      {R"({"ok":true,"result":{"status":"member","can_send_messages":false,"user":{"id":4242}}})", "member", true},
  };
  // The administrator row has no can_send_messages at all and still expects true: a missing flag
  // does not mean silenced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = tg::DecodeGetChatMember(c.body);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(m->canSendMessages, c.canSend);
    EXPECT_EQ(m->user.id, 4242);
  }
  // A user that is a string instead of an object fails the whole answer, even with a good status
  // beside it.
  EXPECT_FALSE(tg::DecodeGetChatMember(R"({"ok":true,"result":{"status":"member","user":"x"}})"));
}

}  // namespace
