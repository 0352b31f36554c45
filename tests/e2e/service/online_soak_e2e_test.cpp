// Two and a half minutes of play on an online-mode server that enforces
// secure chat, with lifetimes of seconds: the chat key and the game token
// renew themselves many times in play, the server restarts once in the
// middle, and all the while every kind of signed traffic flows. Nothing the
// bot says may be refused, nothing may be lost, and the only disconnect is
// the restart.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service/online_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using online::kAccountName;
using online::Online;
using Clock = std::chrono::steady_clock;

// The other players, each with a chat session; their lines are signed chat.
const std::vector<std::string> kSigners = {"Sage", "Rowan", "Ivy"};

// Paces of the traffic. /talk and the gate's notices share the bot's lane:
// without operator rights it sends about one line every 1.5 s after a burst,
// so together they stay well below that.
constexpr auto kTalkEvery = 2500ms;
constexpr auto kSignedEvery = 1s;
constexpr int kSignedPerBatch = 3;
constexpr auto kJoinEvery = 12s;
constexpr auto kPlay = 155s;
constexpr auto kRestartAt = 75s;

std::string talkText(int n) { return "soak talk " + std::to_string(n); }

// Every line of every post, merged posts split at their line feeds.
std::set<std::string> postedLines(svc::Service& s) {
  std::set<std::string> out;
  for (const std::string& p : s.posts()) {
    size_t from = 0;
    for (size_t nl; (nl = p.find('\n', from)) != std::string::npos; from = nl + 1) {
      out.insert(p.substr(from, nl - from));
    }
    out.insert(p.substr(from));
  }
  return out;
}

// The /talk lines secure chat admitted as signed chat, in the order the
// server took them.
std::vector<std::string> signedTalk(Online& o) {
  std::vector<std::string> out;
  for (const json& v : o.verdicts()) {
    const std::string text = v.value("text", "");
    if (v.value("verdict", "") == "signed" && v.value("packet", "") == "chat_message" &&
        text.find("soak talk ") != std::string::npos) {
      out.push_back(text);
    }
  }
  return out;
}

TEST(OnlineSoakE2E, PlaysForMinutesAcrossKeyRenewalsAndARelogin) {
  // A game token of 40 s is renewed 10 s before it runs out; a key of 30 s
  // is renewed after 12 s. The bot is an operator in the first session
  // (the gate's notices and kicks go through "execute", which signs
  // nothing) and has no rights in the second (a notice is a signed "tell",
  // and the server counts the bot's lines as spam).
  Online o(json{{"gameSeconds", 40}, {"keySeconds", 30}, {"keyRefreshSeconds", 12}},
           json{{"signedChat", {{"names", kSigners}}}, {"opLevels", {{kAccountName, 4}}}});
  ASSERT_TRUE(o.s.server().ok()) << o.s.server().error();
  o.s.extraEnv.push_back("METRICS_ADDR=127.0.0.1:0");
  ASSERT_TRUE(o.signIn());
  o.s.start();
  ASSERT_TRUE(o.s.loggedIn(1)) << o.s.log();
  const Clock::time_point begin = Clock::now();
  // The signed players are bound, so the minute's sweep leaves them be.
  for (size_t i = 0; i < kSigners.size(); ++i) svc::bindPlayer(o.s, 100 + static_cast<int64_t>(i), kSigners[i]);

  int talks = 0, batches = 0, joiners = 0;
  std::vector<std::string> othersLines;  // every signed line the bot was sent
  struct Joiner {
    std::string name;
    // Unbound and in the first session (the bot may kick) long enough
    // before the restart: kicked. Bound, or in the second session: not.
    // Unbound just before the restart: either.
    enum { kKicked, kStays, kEither } kick;
  };
  std::vector<Joiner> joined;
  bool restarted = false, away = false;
  Clock::time_point nextTalk = begin, nextSigned = begin, nextJoin = begin + 5s;
  auto signedDone = [&] { return o.events("signed_chat_done").size(); };

  for (Clock::time_point now = begin; now < begin + kPlay; now = Clock::now()) {
    if (!restarted && now >= begin + kRestartAt) {
      // Every batch said so far has reached the bot before the restart.
      ASSERT_TRUE(tgpeers::WaitFor([&] { return signedDone() >= static_cast<size_t>(batches); }, 10s));
      o.s.server().send({{"cmd", "options"}, {"options", {{"opLevels", {{kAccountName, 0}}}}}});
      o.s.server().send({{"cmd", "end"}, {"reason", "restarting"}});
      restarted = away = true;
    }
    if (away && o.s.logins() >= 2) away = false;
    // /talk goes on while the bot is away: those lines wait for the next
    // session. The server's own traffic needs the bot in game.
    if (now >= nextTalk) {
      o.s.say(7, "alice", "/talk " + talkText(talks++));
      nextTalk += kTalkEvery;
    }
    if (!away && now >= nextSigned) {
      const std::string& from = kSigners[static_cast<size_t>(batches) % kSigners.size()];
      const std::string text = "soak " + std::to_string(batches) + "-";
      o.s.server().send({{"cmd", "signed_chat"}, {"text", text + "{i}"}, {"count", kSignedPerBatch}, {"from", from}});
      for (int i = 0; i < kSignedPerBatch; ++i) othersLines.push_back("<" + from + "> " + text + std::to_string(i));
      ++batches;
      nextSigned = now + kSignedEvery;
    }
    if (!away && now >= nextJoin) {
      // Every other joiner is bound (welcomed), the rest are unbound (told,
      // and kicked when the bot may kick).
      const std::string name = "Joiner" + std::to_string(joiners);
      const bool bound = joiners % 2 == 0;
      if (bound) svc::bindPlayer(o.s, 200 + joiners, name);
      o.s.server().send({{"cmd", "entry"}, {"uuid", svc::uuidOf(1000 + joiners)}, {"name", name}, {"listed", true},
                         {"joinLine", true}});
      const bool longBeforeRestart = !restarted && now + 8s < begin + kRestartAt;
      joined.push_back(
          {name, bound || restarted ? Joiner::kStays : longBeforeRestart ? Joiner::kKicked : Joiner::kEither});
      ++joiners;
      nextJoin = now + kJoinEvery;
    }
    // Take the server's and the services' events as they come.
    o.s.server().next(50ms);
    while (!o.services.next(0ms).is_null()) {
    }
  }
  ASSERT_TRUE(restarted);
  ASSERT_FALSE(away) << "no second login\n" << o.s.log();

  // Every /talk line reached the game once, signed, in the order it was sent.
  std::vector<std::string> want;
  for (int i = 0; i < talks; ++i) want.push_back("alice: " + talkText(i));
  tgpeers::WaitFor([&] { return signedTalk(o).size() >= want.size(); }, 30s);
  EXPECT_EQ(signedTalk(o), want) << o.s.log();

  // Every line of the other players reached the group.
  ASSERT_TRUE(tgpeers::WaitFor([&] { return signedDone() >= static_cast<size_t>(batches); }, 10s));
  std::vector<std::string> lost;
  tgpeers::WaitFor([&] {
    const std::set<std::string> posted = postedLines(o.s);
    lost.clear();
    for (const std::string& l : othersLines) {
      if (!posted.contains(l)) lost.push_back(l);
    }
    return lost.empty();
  }, 20s);
  EXPECT_THAT(lost, ::testing::IsEmpty());

  // The gate's commands went through: each joiner was told or welcomed, the
  // unbound ones of the first session kicked; in the second session each
  // notice was a signed tell.
  std::vector<json> commands;  // the bot's, as the server's parser read them
  for (const json& c : o.events("command")) {
    if (c.value("username", "") == kAccountName) commands.push_back(c);
  }
  std::vector<json> logins = o.events("login");
  ASSERT_EQ(logins.size(), 2u);
  const int firstClient = logins[0].value("client", -1), secondClient = logins[1].value("client", -1);
  for (size_t n = 0; n < joined.size(); ++n) {
    const std::string uuid = svc::uuidOf(1000 + static_cast<int>(n));
    const std::string& name = joined[n].name;
    bool told = false, kicked = false;
    for (const json& c : commands) {
      const std::string text = c.value("command", "");
      if (text.find(uuid) == std::string::npos && text.find("\"" + name + "\"") == std::string::npos) continue;
      EXPECT_TRUE(c["error"].is_null()) << c.dump();
      (text.find("kick") != std::string::npos ? kicked : told) = true;
      if (c.value("client", -1) == secondClient) {
        EXPECT_EQ(text.rfind("tell ", 0), 0u) << text;
      }
    }
    EXPECT_TRUE(told) << name;
    if (joined[n].kick != Joiner::kEither) {
      EXPECT_EQ(kicked, joined[n].kick == Joiner::kKicked) << name;
    }
  }
  size_t signedTells = 0;
  for (const json& v : o.verdicts()) {
    signedTells += v.value("verdict", "") == "signed" && v.value("text", "").rfind("tell ", 0) == 0;
  }
  EXPECT_GE(signedTells, 2u);

  // Nothing refused, no violation, no disconnect but the restart.
  o.expectNothingRefused();
  EXPECT_EQ(o.events("end").size(), 1u);
  for (const json& r : o.events("rule")) ADD_FAILURE() << r.dump();

  // Key renewals in both sessions, each a new chat session on the server.
  size_t firstSessions = 0, secondSessions = 0;
  for (const json& e : o.events("chat_session")) {
    firstSessions += e.value("client", -1) == firstClient;
    secondSessions += e.value("client", -1) == secondClient;
  }
  EXPECT_GE(firstSessions, 3u);
  EXPECT_GE(secondSessions, 3u);

  // Game tokens renewed in the first session and in the second, and the
  // second login joined with a token renewed after the first.
  (void)e2e::IssuedTokens(o.services, "game");  // every event read
  std::vector<size_t> joins;  // indexes into the services' events
  std::vector<std::string> joinTokens;
  std::vector<size_t> gameIssues;
  const std::vector<json>& ev = o.services.events();
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].value("event", "") == "session_join") {
      EXPECT_TRUE(ev[i].value("ok", false)) << ev[i].dump();
      joins.push_back(i);
      joinTokens.push_back(ev[i].value("token", ""));
    }
    if (ev[i].value("event", "") == "issued" && ev[i].value("kind", "") == "game") gameIssues.push_back(i);
  }
  ASSERT_EQ(joins.size(), 2u);
  auto issuedBetween = [&](size_t from, size_t to) {
    return std::count_if(gameIssues.begin(), gameIssues.end(), [&](size_t i) { return i > from && i < to; });
  };
  EXPECT_GE(issuedBetween(joins[0], joins[1]), 1);
  EXPECT_GE(issuedBetween(joins[1], ev.size()), 1);
  const auto renewed = std::find_if(gameIssues.begin(), gameIssues.end(),
                                    [&](size_t i) { return ev[i].value("token", "") == joinTokens[1]; });
  ASSERT_NE(renewed, gameIssues.end());
  EXPECT_GT(*renewed, joins[0]);

  EXPECT_GE(Clock::now() - begin, 150s);
  const json file = o.accountFile();
  EXPECT_EQ(file.value("refresh_token", ""), o.lastRefreshToken());
  o.expectNoSecretShown();
}

}  // namespace
