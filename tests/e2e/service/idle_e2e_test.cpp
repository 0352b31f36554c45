// A server that kicks idle players: the bot swings its arm once a minute and
// stays. The one long test of the suite (over three minutes).
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service/service_fixture.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;

TEST(IdleE2E, BotOutlastsTheIdleTimeout) {
  Service s(Service::Proxy::Socks, {{"players", true}, {"idleTimeoutMs", 120000}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  const auto login = std::chrono::steady_clock::now();
  s.idleUntil(login + 185s);
  for (const auto& e : s.server().events()) {
    EXPECT_NE(e.value("event", ""), "rule") << e.dump();
    if (e.value("event", "") == "end") ADD_FAILURE() << e.dump();
  }
  EXPECT_EQ(s.logins(), 1u) << s.log();
  // About one swing a minute, and nothing else that would count as chat.
  EXPECT_GE(s.sent("arm_animation").size(), 2u);
  EXPECT_TRUE(s.sent("chat_message").empty());
}

}  // namespace
