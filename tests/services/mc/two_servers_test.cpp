// Two game servers in one process, each its own object: their bots log in
// under their own names, each /talk line reaches only its own server, each
// /list shows only its own tab list, and ending one session leaves the other
// playing. Against two real 1.20.1 game-server fixtures.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/node_peer.h"
#include "services/mc/server.h"
#include "services/utils/utils.h"
#include "support/temp_store.h"
#include "utils/cron.h"

namespace {

using namespace std::chrono_literals;
using e2e::json;
using ::testing::Contains;
using ::testing::Not;

// One game server fixture and the game server object that plays on it.
struct Played {
  e2e::NodePeer fixture{"server/game_server.js", {R"({"players":true})"}};
  services::tgbot::Group group;
  services::utils::Poster poster;
  services::mc::Server server;
  std::future<base::Error> session;

  Played(int64_t groupID, const std::string& botName, support::TempStore& store, ::utils::Scheduler& timers)
      : group(groupID, store.db()),
        poster(group, {}),
        server(services::GameNeeds{.settings = settings(botName, fixture.address()),
                                   .poster = poster,
                                   .timers = timers,
                                   .language = nullptr,
                                   .store = store.handle(),
                                   .loggedIn = {}}) {}

  static conf::botSettings settings(const std::string& botName, const std::string& address) {
    conf::botSettings s;
    s.MCBotName = botName;
    s.MCServer = address;
    return s;
  }
  void start() {
    session = std::async(std::launch::async, [this] { return server.RunSession(); });
  }
  // The text of the next chat line the bot sent, or "" when none comes.
  std::string nextChatLine() {
    json p = fixture.waitForPacket("chat_message", 15s);
    return p.is_null() ? "" : p["params"].value("message", "");
  }
};

TEST(TwoServers, EachServerObjectPlaysOnItsOwn) {
  support::TempStore store("two-servers");
  ::utils::Scheduler timers;
  Played a(-1001, "botA", store, timers);
  Played b(-1002, "botB", store, timers);
  ASSERT_TRUE(a.fixture.ok() && b.fixture.ok());
  a.start();
  b.start();
  json loginA = a.fixture.waitFor("login", 20s);
  json loginB = b.fixture.waitFor("login", 20s);
  ASSERT_FALSE(loginA.is_null());
  ASSERT_FALSE(loginB.is_null());
  EXPECT_EQ(loginA.value("username", ""), "botA");
  EXPECT_EQ(loginB.value("username", ""), "botB");
  // The bots answer the login packet with their client information, as the
  // game's client does (ClientPacketListener.handleLogin: broadcastOptions,
  // then its brand): from then on they are in game, and what the servers
  // list comes after it.
  ASSERT_FALSE(a.fixture.waitForPacket("settings", 15s).is_null());
  ASSERT_FALSE(b.fixture.waitForPacket("settings", 15s).is_null());

  a.fixture.send({{"cmd", "entry"}, {"uuid", "00000000-0000-4000-8000-00000000000a"}, {"name", "Alex"}});
  b.fixture.send({{"cmd", "entry"}, {"uuid", "00000000-0000-4000-8000-00000000000b"}, {"name", "Bea"}});
  // A line queued while the login is still under way goes out once the bot
  // is in game, so the order of these calls against the logins is free.
  ASSERT_TRUE(a.server.Talk("to the first server").ok());
  ASSERT_TRUE(b.server.Talk("to the second server").ok());
  EXPECT_EQ(a.nextChatLine(), "to the first server");
  EXPECT_EQ(b.nextChatLine(), "to the second server");

  // A ping after the entry: once its pong is back, the bot's game loop has
  // handled the entry too (it handles packets in order).
  auto handled = [](Played& p, int id) {
    p.fixture.send({{"cmd", "write"}, {"name", "ping"}, {"params", {{"id", id}}}});
    return !p.fixture.waitFor([&](const json& j) {
      return j.value("name", "") == "pong" && j["params"].value("id", 0) == id;
    }, 15s).is_null();
  };
  ASSERT_TRUE(handled(a, 41));
  ASSERT_TRUE(handled(b, 42));
  const std::vector<std::string> onA = a.server.Players();
  const std::vector<std::string> onB = b.server.Players();
  EXPECT_THAT(onA, Contains("Alex"));
  EXPECT_THAT(onA, Not(Contains("Bea")));
  EXPECT_THAT(onB, Contains("Bea"));
  EXPECT_THAT(onB, Not(Contains("Alex")));

  // Ending the first server's session leaves the second in play.
  a.server.EndSession();
  ASSERT_EQ(a.session.wait_for(15s), std::future_status::ready);
  (void)a.session.get();
  EXPECT_TRUE(a.server.Players().empty());
  EXPECT_FALSE(a.server.Talk("after the end").ok());
  ASSERT_TRUE(b.server.Talk("still here").ok());
  EXPECT_EQ(b.nextChatLine(), "still here");
  b.server.EndSession();
  ASSERT_EQ(b.session.wait_for(15s), std::future_status::ready);
  (void)b.session.get();
}

}  // namespace
