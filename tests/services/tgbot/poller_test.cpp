#include "services/tgbot/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers_env.h"

namespace services::tgbot {
namespace {

using json = nlohmann::json;

json updates(int64_t from, int64_t to) {
  json out = json::array();
  for (int64_t id = from; id <= to; ++id) {
    out.push_back({{"update_id", id}, {"message", {{"message_id", id}, {"chat", {{"id", -1}}}, {"text", "m"}}}});
  }
  return out;
}

class Poller : public ::testing::Test {
 protected:
  testing::Peers peers;
  int port = peers.botapi.port();
  std::shared_ptr<UpdatePoller> poller = std::make_shared<UpdatePoller>(peers.client(peers.httpProxy()));
  void TearDown() override { poller->Stop(); }

  // One getUpdates answered with `status` and `body`, then update 1 waiting:
  // starts the poller, takes that update and returns what was logged until
  // then.
  std::string failOnceThenTakeUpdateOne(int status, const std::string& body) {
    tgpeers::Script(port, "getUpdates", status, body);
    tgpeers::FeedUpdates(port, updates(1, 1));
    ::testing::internal::CaptureStderr();
    poller->Start();
    auto u = poller->Next();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(u);
    if (u) {
      EXPECT_EQ(u->updateID, 1);
    }
    if (u) poller->Handled(u->updateID);
    return log;
  }
};

TEST_F(Poller, FirstCallHasNoOffsetThenOneAfterTheLastUpdate) {
  tgpeers::FeedUpdates(port, updates(40, 42));
  poller->Start();
  for (int64_t id = 40; id <= 42; ++id) {
    auto u = poller->Next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->updateID, id);
    poller->Handled(id);
  }
  ASSERT_TRUE(tgpeers::WaitFor([&] { return tgpeers::RequestsOf(port, "getUpdates").size() >= 2; }));
  json reqs = tgpeers::RequestsOf(port, "getUpdates");
  // No limit is sent, and the offset only once there is one.
  EXPECT_EQ(reqs[0]["fields"], (json{{"timeout", "60"}, {"allowed_updates", R"(["message"])"}}));
  EXPECT_EQ(reqs[1]["fields"], (json{{"timeout", "60"}, {"allowed_updates", R"(["message"])"}, {"offset", "43"}}));
}

TEST_F(Poller, UpdatesBelowTheNextOffsetAreDropped) {
  json answer = {{"ok", true}, {"result", updates(10, 10)}};
  for (int64_t id : {5, 11, 11, 3, 12}) answer["result"].push_back(updates(id, id)[0]);
  tgpeers::Script(port, "getUpdates", 200, answer.dump());
  poller->Start();
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(poller->Next()->updateID);
    poller->Handled(got.back());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{10, 11, 12}));
  ASSERT_TRUE(tgpeers::WaitFor([&] { return tgpeers::RequestsOf(port, "getUpdates").size() >= 2; }));
  EXPECT_EQ(tgpeers::RequestsOf(port, "getUpdates")[1]["fields"]["offset"], "13");
  EXPECT_EQ(poller->Queued(), 0u);
}

TEST_F(Poller, HoldsAHundredUpdatesAndWaitsForRoom) {
  tgpeers::Script(port, "getUpdates", 200, json{{"ok", true}, {"result", updates(1, 150)}}.dump());
  poller->Start();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return poller->Queued() == kUpdateQueueSize; }));
  // Full: the poller waits with the rest of the answer and asks for nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(poller->Queued(), kUpdateQueueSize);
  EXPECT_EQ(tgpeers::RequestsOf(port, "getUpdates").size(), 1u);

  for (int64_t id = 1; id <= 150; ++id) {
    auto u = poller->Next();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->updateID, id);
    EXPECT_LE(poller->Queued(), kUpdateQueueSize);
    poller->Handled(id);
  }
  ASSERT_TRUE(tgpeers::WaitFor([&] { return tgpeers::RequestsOf(port, "getUpdates").size() >= 2; }));
  EXPECT_EQ(tgpeers::RequestsOf(port, "getUpdates")[1]["fields"]["offset"], "151");
}

TEST_F(Poller, FailureIsLoggedAndRetriedAfterThreeSeconds) {
  std::string log = failOnceThenTakeUpdateOne(
      409, R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})");
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "^[0-9/]{10} [0-9:]{8} Conflict: terminated by other getUpdates request\n"
                       "[0-9/]{10} [0-9:]{8} Failed to get updates, retrying in 3 seconds...\n$"));
  json reqs = tgpeers::RequestsOf(port, "getUpdates");
  // The poller may already have sent its next call after the update.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["fields"].count("offset"), 0u);  // nothing was received, so still no offset
}

// A 429 on getUpdates: no call before its retry_after has passed.
TEST_F(Poller, TooManyRequestsWaitsItsRetryAfter) {
  std::string log = failOnceThenTakeUpdateOne(
      429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5",)"
           R"("parameters":{"retry_after":5}})");
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to get updates, retrying in 5 seconds...\n"));
  json reqs = tgpeers::RequestsOf(port, "getUpdates");
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_GE(reqs[1]["at"].get<int64_t>() - reqs[0]["at"].get<int64_t>(), 5000);
}

// One update that cannot be decoded in the middle of a batch is logged with
// its update_id and skipped; the batch's other updates are handled and the
// offset moves past all of them.
TEST_F(Poller, PoisonUpdateIsSkippedAndTheOffsetMovesPastIt) {
  tgpeers::FeedUpdates(port, updates(1, 1));
  tgpeers::RawUpdate(port, 2, R"({"update_id":2,"message":{"message_id":2,"chat":{"id":-1},"text":"\ud83d broken"}})");
  tgpeers::FeedUpdates(port, json::array({{{"update_id", 3}, {"message", {{"text", 7}}}}}));
  tgpeers::FeedUpdates(port, updates(4, 4));
  ::testing::internal::CaptureStderr();
  poller->Start();
  auto a = poller->Next();
  auto b = poller->Next();
  if (a) poller->Handled(a->updateID);
  if (b) poller->Handled(b->updateID);
  ASSERT_TRUE(tgpeers::WaitFor([&] { return tgpeers::RequestsOf(port, "getUpdates").size() >= 2; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->updateID, 1);
  EXPECT_EQ(b->updateID, 4);
  EXPECT_EQ(tgpeers::RequestsOf(port, "getUpdates")[1]["fields"]["offset"], "5");
  EXPECT_THAT(log, ::testing::HasSubstr("level=error"));
  EXPECT_THAT(log, ::testing::HasSubstr("update_id=2"));
  EXPECT_THAT(log, ::testing::HasSubstr("update_id=3"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Failed to get updates")));
}

}  // namespace
}  // namespace services::tgbot
