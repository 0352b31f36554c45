// /metrics scraped from the running service, each number checked against
// what the run did.
#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service/loopback_get.h"
#include "e2e/service/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;

// "name{labels}" -> value, from the text format; every sample once.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    EXPECT_EQ(out.count(line.substr(0, sp)), 0u) << "twice: " << line;
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(MetricsE2E, ScrapedNumbersMatchWhatTheRunDid) {
  Service s(Service::Proxy::Http);
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.extraEnv = {"METRICS_ADDR=127.0.0.1:0"};
  const auto startUnix = std::time(nullptr);
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  std::smatch m;
  std::string log;
  const std::regex served("serving /metrics on port ([0-9]+)");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return std::regex_search(log = s.log(), m, served); })) << log;
  const std::string url = "http://127.0.0.1:" + m[1].str() + "/metrics";
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();

  // Two system lines, a player line and a disguised one; two /talk, a /list.
  s.listPlayers({{1, kBot}, {2, "Steve"}});
  s.system({{"text", "first notice"}});
  s.system({{"text", "second notice"}});
  s.playerLine(2, "Steve", "hello there");
  s.write("profileless_chat", {{"message", json{{"text", "psst"}}.dump()}, {"type", 0},
                               {"name", json{{"text", "Herobrine"}}.dump()}});
  for (const char* p : {"first notice", "second notice", "<Steve> hello there", "<Herobrine> psst"}) {
    ASSERT_TRUE(s.posted(p)) << p << "\n" << s.log();
  }
  s.say(7, "alice", "/talk one");
  s.say(7, "alice", "/talk two");
  s.say(7, "alice", "/list");
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.sent("chat_message").size() >= 2; }, 10s)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] {
    for (auto& p : s.posts()) if (p.rfind("当前在线玩家", 0) == 0) return true;
    return false;
  })) << s.log();

  long status = 0;
  std::map<std::string, double> got;
  // The group sender may still be counting the last answer: read until the
  // counts settle on the fixture's record.
  const bool settled = tgpeers::WaitFor([&] {
    got = samples(loopbackGet(url, &status));
    return status == 200 && got["craftgram_messages_posted_total"] == double(s.posts().size()) &&
           got["craftgram_lines_waiting"] == 0;
  });
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(settled) << ::testing::PrintToString(got);
  const double now = double(std::time(nullptr));
  const std::map<std::string, double> want = {
      {R"(craftgram_lines_relayed_total{kind="system"})", 2},
      {R"(craftgram_lines_relayed_total{kind="player"})", 1},
      {R"(craftgram_lines_relayed_total{kind="disguised"})", 1},
      {"craftgram_lines_posted_total", 4},
      {"craftgram_retries_total", 0},
      {"craftgram_too_many_requests_total", 0},
      {"craftgram_lines_dropped_total", 0},
      {"craftgram_lines_waiting", 0},
      {"craftgram_bytes_waiting", 0},
      {"craftgram_game_sessions_started_total", 1},
      {R"(craftgram_commands_total{command="talk"})", 2},
      {R"(craftgram_commands_total{command="list"})", 1},
      {R"(craftgram_commands_total{command="bind"})", 0},
      {R"(craftgram_commands_total{command="unbind"})", 0},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(got[name], value) << name;
  EXPECT_GE(got["craftgram_messages_posted_total"], 1);
  EXPECT_LE(got["craftgram_messages_posted_total"], 5) << "four relayed lines, merged or not, and one answer";
  for (const char* t : {"craftgram_game_session_start_time_seconds", "craftgram_last_get_updates_time_seconds"}) {
    EXPECT_GE(got[t], double(startUnix)) << t;
    EXPECT_LE(got[t], now) << t;
  }

  // Only /metrics is served.
  loopbackGet(url.substr(0, url.size() - 8) + "/other", &status);
  EXPECT_EQ(status, 404);
}

}  // namespace
