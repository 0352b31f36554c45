// The service on an online-mode server that enforces secure chat, with a
// Microsoft account signed in by craftgram-tool login against the local
// fixture of the account's services: its relays, /talk and the gate's
// commands are accepted as signed; tokens and chat key renew themselves in
// play and across a re-login; a revoked account is fatal at the first login
// and told once later; no secret reaches the log or the group.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service/online_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using online::kAccountName;
using online::kLost;
using online::Online;

TEST(OnlineE2E, JoinsWithTheAccountAndEverythingItSaysIsSigned) {
  Online o(json::object());
  ASSERT_TRUE(o.s.server().ok()) << o.s.server().error();
  o.s.extraEnv.push_back("METRICS_ADDR=127.0.0.1:0");
  ASSERT_TRUE(o.signIn());
  o.s.start();
  // The server checked the join with the session service: the bot is the
  // account's profile, whatever MC_BOT_NAME says.
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  EXPECT_NE(o.s.loginUUID(kAccountName), "");
  ASSERT_TRUE(o.waitEvents("chat_session", 1)) << o.s.log();

  // Signed chat of another player first, so that what the bot signs covers
  // last-seen signatures.
  o.s.server().send({{"cmd", "signed_chat"}, {"text", "sage {i}"}, {"count", 3}});
  ASSERT_TRUE(o.s.posted("<Sage> sage 2")) << o.s.log();
  o.s.say(7, "alice", "/talk hello from the group");
  EXPECT_TRUE(o.signedLine("hello from the group")) << o.s.log();

  // The gate's tell and kick: a message or reason argument the game signs
  // is signed (the server's check would disconnect the bot otherwise), and
  // one nested in `execute ... run` is not (that would break the chain).
  const std::string steve = svc::uuidOf(77);
  o.s.server().send({{"cmd", "entry"}, {"uuid", steve}, {"name", "Steve"}, {"listed", true}, {"joinLine", true}});
  auto commandFor = [&](const std::string& verb) {
    for (const json& c : o.events("command")) {
      const std::string text = c.value("command", "");
      if (text.find(verb) != std::string::npos && (text.find(steve) != std::string::npos || text.find("Steve") != std::string::npos)) {
        return text;
      }
    }
    return std::string();
  };
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !commandFor("tell").empty() || !commandFor("msg").empty(); }, 15s))
      << o.s.log();
  const std::string tell = commandFor("tell").empty() ? commandFor("msg") : commandFor("tell");
  if (tell.rfind("execute", 0) != 0) {
    EXPECT_TRUE(o.signedLine(tell)) << tell;
  }
  EXPECT_TRUE(tgpeers::WaitFor([&] { return !commandFor("kick").empty(); }, 20s)) << o.s.log();

  // Once more after all that: the chain and the last-seen state held.
  o.s.server().send({{"cmd", "signed_chat"}, {"text", "again {i}"}, {"count", 2}});
  ASSERT_TRUE(o.s.posted("<Sage> again 1"));
  o.s.say(7, "alice", "/talk still signed");
  EXPECT_TRUE(o.signedLine("still signed")) << o.s.log();
  o.expectNothingRefused();
  EXPECT_EQ(o.s.logins(), 1u);
  EXPECT_THAT(o.s.log(), HasSubstr("the bot plays as CraftBot"));
  o.expectNoSecretShown();
}

// Short lifetimes: the chat key is renewed twice in play (a new chat
// session each time, without a disconnect), the game token is renewed, and
// a re-login after a kick logs in with the renewed tokens; the rotated
// refresh token is what the file holds.
TEST(OnlineE2E, RenewsInPlayAndAcrossARelogin) {
  Online o(json{{"gameSeconds", 16}, {"keySeconds", 10}, {"keyRefreshSeconds", 3}});
  ASSERT_TRUE(o.signIn());
  o.s.start();
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  ASSERT_TRUE(o.waitEvents("chat_session", 3, 20s)) << o.s.log();
  o.s.say(7, "alice", "/talk after renewals");
  EXPECT_TRUE(o.signedLine("after renewals")) << o.s.log();

  o.s.server().send({{"cmd", "end"}, {"reason", "restarting"}});
  ASSERT_TRUE(o.s.loggedIn(2, 30s)) << o.s.log();
  const size_t sessions = o.events("chat_session").size();
  ASSERT_TRUE(o.waitEvents("chat_session", sessions + 1, 15s));
  o.s.say(7, "alice", "/talk after the relogin");
  EXPECT_TRUE(o.signedLine("after the relogin")) << o.s.log();
  o.expectNothingRefused();
  // No disconnect but the kick.
  size_t ends = 0;
  for (const json& e : o.events("end")) ends += 1, (void)e;
  EXPECT_EQ(ends, 1u);

  const json file = o.accountFile();
  EXPECT_EQ(file.value("refresh_token", ""), o.lastRefreshToken());
  o.expectNoSecretShown();
}

// A /talk that comes while the login is under way waits in the lane. On a
// server that enforces secure chat it must not leave before the chat
// session does: the server would refuse it (chat.disabled.missingProfileKey)
// and the line would be lost.
TEST(OnlineE2E, ATalkDuringTheLoginWaitsForTheChatSession) {
  Online o(json{{"holdJoins", true}});
  ASSERT_TRUE(o.signIn());
  o.s.start();
  ASSERT_FALSE(o.services.waitFor("join_held", 20s).is_null()) << o.s.log();
  o.s.say(7, "alice", "/talk said during the login");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return o.s.log().find("/talk said during the login") != std::string::npos; }, 10s))
      << o.s.log();
  o.services.send({{"cmd", "release_joins"}});
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  EXPECT_TRUE(o.signedLine("said during the login")) << o.s.log();
  o.expectNothingRefused();
}

// A proxy's switch to another server: the new server knows no chat session
// of the bot, so the bot sends a new one, and what it says there is signed
// from the new chain's start over what it saw on the new server alone.
TEST(OnlineE2E, AProxySwitchGetsANewChatSession) {
  Online o(json::object());
  ASSERT_TRUE(o.signIn());
  o.s.start();
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  ASSERT_TRUE(o.waitEvents("chat_session", 1)) << o.s.log();
  o.s.server().send({{"cmd", "signed_chat"}, {"text", "old {i}"}, {"count", 3}});
  ASSERT_TRUE(o.s.posted("<Sage> old 2")) << o.s.log();
  o.s.say(7, "alice", "/talk on the old server");
  ASSERT_TRUE(o.signedLine("on the old server")) << o.s.log();

  o.s.server().send({{"cmd", "switch"}, {"client", 0}, {"entries", json::array()}});
  ASSERT_TRUE(o.waitEvents("chat_session", 2)) << o.s.log();
  const std::vector<json> sessions = o.events("chat_session");
  EXPECT_NE(sessions[1].value("session", ""), sessions[0].value("session", ""));
  o.s.server().send({{"cmd", "signed_chat"}, {"text", "new {i}"}, {"count", 3}});
  ASSERT_TRUE(o.s.posted("<Sage> new 2")) << o.s.log();
  o.s.say(7, "alice", "/talk on the new server");
  EXPECT_TRUE(o.signedLine("on the new server")) << o.s.log();
  o.expectNothingRefused();
  EXPECT_EQ(o.s.logins(), 1u);
}

TEST(OnlineE2E, RevokedAtTheFirstLoginEndsTheProcess) {
  Online o(json::object());
  ASSERT_TRUE(o.signIn());
  // A day later, as far as the file knows: the first login needs the refresh.
  json file = o.accountFile();
  file["game_token_expires_at"] = 0;
  std::ofstream(o.s.dir + "/bot-account.json") << file.dump();
  o.services.send({{"cmd", "revoke"}});
  ASSERT_FALSE(o.services.waitFor("done", 5s).is_null());
  o.s.start();
  EXPECT_EQ(o.s.wait(30s), 1) << o.s.log();
  EXPECT_THAT(o.s.log(), HasSubstr("run craftgram-tool login"));
  EXPECT_EQ(o.s.logins(), 0u);
  o.expectNoSecretShown();
}

// Revoked while in game: the group is told once, re-logins go on, and a new
// craftgram-tool login is picked up by the next one with no restart.
TEST(OnlineE2E, RevokedLaterIsToldOnceAndANewSignInIsPickedUp) {
  Online o(json{{"gameSeconds", 8}, {"keySeconds", 3600}});
  ASSERT_TRUE(o.signIn());
  o.s.start();
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  o.services.send({{"cmd", "revoke"}});
  // The mid-play renewal is refused; so are the re-logins after the kick.
  ASSERT_TRUE(o.s.posted(kLost, 20s)) << o.s.log();
  o.s.server().send({{"cmd", "end"}, {"reason", "restarting"}});
  // Two re-logins fail under the back-off, and neither tells the group again.
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    const std::string log = o.s.log();
    size_t n = 0;
    for (size_t at = log.find("the login failed; logging in again"); at != std::string::npos;
         at = log.find("the login failed; logging in again", at + 1)) {
      ++n;
    }
    return n >= 2;
  }, 30s)) << o.s.log();
  size_t told = 0;
  for (const std::string& p : o.s.posts()) told += p.find(kLost) != std::string::npos;
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(o.s.logins(), 1u);

  ASSERT_TRUE(o.signIn());
  ASSERT_TRUE(o.s.loggedIn(2, 40s)) << o.s.log();
  EXPECT_TRUE(o.waitEvents("chat_session", 2, 15s));
  o.expectNoSecretShown();
}

}  // namespace

namespace {

// An offline-mode server never asks for encryption: the bot joins under the
// account's name, but sends no chat session and signs nothing (the server
// could not match the key to the name).
TEST(OnlineE2E, AnOfflineModeServerGetsNoChatSession) {
  Online o(json::object(), json{{"onlineMode", false}, {"secureChat", nullptr}, {"signedChat", false}});
  ASSERT_TRUE(o.signIn());
  o.s.start();
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  EXPECT_NE(o.s.loginUUID(kAccountName), "");
  o.s.say(7, "alice", "/talk plain line");
  std::vector<json> lines;
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !(lines = o.s.sent("chat_message")).empty(); }, 15s)) << o.s.log();
  EXPECT_TRUE(lines[0]["signature"].is_null()) << lines[0].dump();
  EXPECT_TRUE(o.s.sent("chat_session_update").empty());
}

}  // namespace
