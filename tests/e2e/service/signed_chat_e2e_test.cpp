// Signed chat relayed by the server faster than the server lets a player
// leave it unacknowledged: the bot acknowledges as the game's client does.
#include <chrono>
#include <string>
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

}  // namespace
