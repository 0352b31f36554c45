// What plugin servers ask of every player besides chat: an anti-cheat's
// pings, and a forced resource pack that a reload sends again.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;

// The server's events that end or refuse the bot.
std::vector<json> refusals(Service& s) {
  std::vector<json> out;
  for (const json& e : s.server().events()) {
    const std::string ev = e.value("event", "");
    if (ev == "end" || ev == "rule") out.push_back(e);
  }
  return out;
}

// A ping every 100 ms, and a kick for one left unanswered for 2 s or
// answered out of turn: the bot answers every one in order and stays.
TEST(PingsE2E, EveryPingAnsweredInOrderAndTheBotStays) {
  Service s(Service::Proxy::Socks,
            json{{"pings", {{"minIntervalMs", 100}, {"maxIntervalMs", 100}, {"timeoutMs", 2000}}}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();

  // Past the check's limit several times over.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.sent("pong").size() >= 60 || !refusals(s).empty(); }, 30s));
  ASSERT_TRUE(refusals(s).empty()) << refusals(s).front().dump() << "\n" << s.log();
  std::vector<json> pongs = s.sent("pong");
  for (size_t i = 0; i < pongs.size(); ++i) ASSERT_EQ(pongs[i]["id"], -static_cast<int>(i)) << "pong " << i;

  s.server().send({{"cmd", "ping_stats"}});
  json stats = s.server().waitFor("ping_stats");
  ASSERT_FALSE(stats.is_null());
  ASSERT_EQ(stats["clients"].size(), 1u) << stats.dump();
  const json& c = stats["clients"][0];
  EXPECT_EQ(c["answered"].get<int>() + c["outstanding"].get<int>(), c["sent"].get<int>()) << c.dump();
  EXPECT_LE(c["outstanding"].get<int>(), 2) << c.dump();
  EXPECT_TRUE(refusals(s).empty());
  EXPECT_EQ(s.logins(), 1u);
}

// A forced pack at join, then the plugin's reload: each request is answered
// ACCEPTED, then SUCCESSFULLY_LOADED, and nothing else; nobody is kicked.
TEST(ResourcePackE2E, ForcedPackAndReloadEachAcceptedThenLoaded) {
  Service s(Service::Proxy::Socks,
            json{{"resourcePack", {{"forced", true}, {"prompt", {{"text", "Get the pack"}}}, {"timeoutMs", 8000}}}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();

  std::map<int, std::vector<int>> statuses;  // request -> results in order
  auto read = [&] {
    statuses.clear();
    for (const json& e : s.server().events()) {
      if (e.value("event", "") == "pack_status") statuses[e["request"].get<int>()].push_back(e["result"].get<int>());
    }
  };
  auto loaded = [&](int request) {
    return tgpeers::WaitFor([&] {
      s.sent("");
      read();
      return statuses[request].size() >= 2 || !refusals(s).empty();
    }, 15s);
  };
  ASSERT_TRUE(loaded(1)) << s.log();
  s.server().send({{"cmd", "pack_reload"}});
  ASSERT_TRUE(loaded(2)) << s.log();
  // Anything more would have come within the load time.
  s.sent("", 3500ms);
  read();
  ASSERT_TRUE(refusals(s).empty()) << refusals(s).front().dump() << "\n" << s.log();
  EXPECT_EQ(statuses, (std::map<int, std::vector<int>>{{1, {3, 0}}, {2, {3, 0}}}));
  EXPECT_EQ(s.logins(), 1u);
}

}  // namespace
