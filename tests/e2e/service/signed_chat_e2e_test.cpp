// Signed chat as servers relay it: faster than the server lets a player
// leave it unacknowledged, and from several players whose lines carry full
// last-seen lists packed against the server's signature cache.
#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using Clock = std::chrono::steady_clock;

// The player's lines among the group's posts, in the order posted.
std::vector<std::string> signedLines(Service& s) {
  std::vector<std::string> out;
  for (const std::string& post : s.posts()) {
    size_t start = 0;
    while (start <= post.size()) {
      size_t end = post.find('\n', start);
      if (end == std::string::npos) end = post.size();
      std::string line = post.substr(start, end - start);
      if (line.rfind("<Sage> signed line ", 0) == 0) out.push_back(line);
      start = end + 1;
    }
  }
  return out;
}

// 4,300 lines at about 300 a second: past the server's limit of 4,096
// pending, with /talk lines going out meanwhile, each of which the server's
// last-seen check reads too.
TEST(SignedChatE2E, EveryLineIsAcknowledgedAndRelayedInOrder) {
  Service s(Service::Proxy::Socks, json{{"signedChat", true}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();

  constexpr int kLines = 4300;
  s.server().send({{"cmd", "signed_chat"}, {"text", "signed line {i}"}, {"count", kLines}, {"perSecond", 300}});

  auto violations = [&] {
    std::vector<json> out;
    for (const json& e : s.server().events()) {
      const std::string ev = e.value("event", "");
      if (ev == "chat_violation" || ev == "end") out.push_back(e);
    }
    return out;
  };
  std::vector<std::string> lines;
  int talks = 0;
  auto nextTalk = Clock::now() + 1s;
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end) {
    s.sent("", 200ms);
    if (!violations().empty()) break;
    if (talks < 8 && Clock::now() >= nextTalk) {
      s.say(7, "alice", "/talk hello " + std::to_string(talks++));
      nextTalk = Clock::now() + 1500ms;
    }
    lines = signedLines(s);
    if (lines.size() >= kLines && talks == 8) break;
  }
  ASSERT_TRUE(violations().empty()) << violations().front().dump() << "\n" << s.log();
  ASSERT_EQ(lines.size(), size_t(kLines)) << s.log();
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "<Sage> signed line " + std::to_string(i)) << "line " << i;

  // The /talk lines went out and passed the check.
  std::vector<json> chats = s.sent("chat_message", 10s);
  ASSERT_GE(chats.size(), 8u);
  // Acknowledgements and chat lines together reported all but at most 64 of
  // the lines, and each acknowledgement only once more than 64 were waiting.
  long reported = 0;
  for (const json& a : s.sent("message_acknowledgement")) {
    EXPECT_GT(a["count"].get<int>(), 64);
    reported += a["count"].get<int>();
  }
  for (const json& c : chats) reported += c["offset"].get<int>();
  EXPECT_LE(reported, kLines);
  EXPECT_GE(reported, kLines - 64);
  EXPECT_TRUE(violations().empty());
}

// The posted lines that hold "mixed line N", with the speaker's "<Name> "
// taken off: {speaker or "", text}.
std::vector<std::pair<std::string, std::string>> mixedLines(Service& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& post : s.posts()) {
    std::istringstream in(post);
    for (std::string line; std::getline(in, line);) {
      if (line.find("mixed line ") == std::string::npos) continue;
      std::string speaker;
      if (line.rfind("<", 0) == 0 && line.find("> ") != std::string::npos) {
        speaker = line.substr(1, line.find("> ") - 1);
        line = line.substr(line.find("> ") + 2);
      }
      out.emplace_back(speaker, line);
    }
  }
  return out;
}

// Three signed players chat as a real server relays them: each line carries
// the last-seen list its sender's client built (up to 20 entries), packed
// against the server's own signature cache for the bot, so that a bot whose
// copy of that cache differs resolves a wrong or empty slot and ends its
// session ("invalid chat packet", "Chat message validation failure"). System
// lines come in between, and the bot's /talk lines go out meanwhile.
TEST(SignedChatE2E, ThreePlayersWithFullLastSeenListsAllRelayedInOrder) {
  Service s(Service::Proxy::Socks,
            json{{"players", true}, {"signedChat", {{"names", {"Sage", "Rune", "Ivy"}}}}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();

  constexpr int kLines = 300;
  s.server().send({{"cmd", "signed_chat"},
                   {"text", "mixed line {i}"},
                   {"count", kLines},
                   {"perSecond", 60},
                   {"systemEvery", 4}});
  int talks = 0;
  json done;
  const auto end = Clock::now() + 60s;
  for (auto nextTalk = Clock::now() + 500ms; Clock::now() < end;) {
    const json e = s.server().next(100ms);
    const std::string ev = e.is_object() ? e.value("event", "") : "";
    if (ev == "signed_chat_done") done = e;
    if (ev == "end" || ev == "chat_violation") break;
    if (talks < 4 && Clock::now() >= nextTalk) {
      s.say(7, "alice", "/talk hello " + std::to_string(talks++));
      nextTalk = Clock::now() + 1s;
    }
    if (!done.is_null() && talks == 4 && mixedLines(s).size() >= kLines) break;
  }
  for (const json& e : s.server().events()) {
    const std::string ev = e.value("event", "");
    ASSERT_TRUE(ev != "end" && ev != "chat_violation") << e.dump() << "\n" << s.log();
  }
  ASSERT_FALSE(done.is_null()) << s.log();
  EXPECT_EQ(done["signed"], 225);
  // The lists grew as a client's do, to the full window.
  EXPECT_EQ(done["longestLastSeen"], 20);

  std::vector<std::pair<std::string, std::string>> lines = mixedLines(s);
  ASSERT_EQ(lines.size(), size_t(kLines)) << s.log();
  std::set<std::string> speakers;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(lines[i].second, "mixed line " + std::to_string(i)) << "line " << i;
    // Every fourth line is a system line; the others are signed.
    if (i % 4 == 3) {
      EXPECT_EQ(lines[i].first, "") << "line " << i;
    } else {
      speakers.insert(lines[i].first);
    }
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"Sage", "Rune", "Ivy"}));
  EXPECT_EQ(s.log().find("invalid chat packet"), std::string::npos) << s.log();
  EXPECT_EQ(s.log().find("validation"), std::string::npos) << s.log();

  // The /talk lines passed the server's last-seen check and reached the game.
  std::vector<json> chats = s.sent("chat_message", 5s);
  std::vector<std::string> texts;
  for (const json& c : chats) texts.push_back(c.value("message", ""));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), "alice: hello " + std::to_string(i)), texts.end()) << i;
  }
  EXPECT_EQ(s.logins(), 1u);
}

}  // namespace
