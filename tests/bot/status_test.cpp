// The status response decoder: what it reads, and how it refuses what a
// hostile or broken server may send.
#include <string>

#include <gtest/gtest.h>

#include "bot/status.h"

namespace {

TEST(DecodeStatus, ReadsVersionPlayersSampleAndDescription) {
  auto st = bot::DecodeStatus(R"({"version":{"name":"Paper 1.20.1","protocol":763},
    "players":{"max":20,"online":2,"sample":[{"name":"Alice","id":"x"},{"id":"no name"},{"name":"craftbot"}]},
    "description":{"text":"Our ","extra":[{"text":"Server","bold":true}]},"favicon":"data:..."})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->VersionName, "Paper 1.20.1");
  EXPECT_EQ(st->Protocol, 763);
  EXPECT_EQ(st->Online, 2);
  EXPECT_EQ(st->Max, 20);
  EXPECT_EQ(st->Sample, (std::vector<std::string>{"Alice", "craftbot"}));
  EXPECT_EQ(st->Description.ClearString(), "Our Server");
}

TEST(DecodeStatus, PlainDescriptionAndMissingMembers) {
  auto st = bot::DecodeStatus(R"({"description":"§aA Minecraft server"})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Protocol, 0);
  EXPECT_TRUE(st->Sample.empty());
  EXPECT_EQ(st->Description.ClearString(), "A Minecraft server");
}

// Forge servers announce themselves in the status: "forgeData" (1.13 on)
// or "modinfo" (older FML); null members count as absent.
TEST(DecodeStatus, ForgeServers) {
  struct Case {
    const char* json;
    bool forge;
  } cases[] = {
      {R"({"version":{"name":"1.20.1","protocol":763},"forgeData":{"channels":[],"mods":[],"fmlNetworkVersion":3}})", true},
      {R"({"modinfo":{"type":"FML","modList":[]}})", true},
      {R"({"version":{"name":"Paper 1.20.1","protocol":763}})", false},
      {R"({"forgeData":null})", false},
  };
  for (const Case& c : cases) {
    auto st = bot::DecodeStatus(c.json);
    ASSERT_TRUE(st) << c.json << st.error().text();
    EXPECT_EQ(st->Forge, c.forge) << c.json;
  }
}

TEST(DecodeStatus, RefusesWhatItCannotRead) {
  const struct {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"not JSON", "{\"version\":", "bot/status: response is not JSON"},
      {"not an object", "[1,2]", "bot/status: response is not a JSON object"},
      {"protocol as text", R"({"version":{"protocol":"763"}})", "bot/status: protocol is not an integer"},
      {"protocol out of range", R"({"version":{"protocol":4294967296}})", "bot/status: protocol is out of range"},
      {"players not an object", R"({"players":[]})", "bot/status: players is not an object"},
      {"sample not an array", R"({"players":{"sample":{}}})", "bot/status: players.sample is not an array"},
      {"sample name a number", R"({"players":{"sample":[{"name":5}]}})", "bot/status: players.sample name is not a string"},
      {"nested too deeply", "{\"description\":" + std::string(100, '[') + std::string(100, ']') + "}",
       "bot/status: response nested too deeply"},
      {"longer than the game allows", "{\"description\":\"" + std::string(bot::kMaxStatusBytes, 'a') + "\"}",
       "bot/status: response longer than 32767 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = bot::DecodeStatus(c.body);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(DecodeStatus, KeepsAtMostTheSampleLimit) {
  std::string sample;
  for (size_t i = 0; i < bot::kMaxSample + 50; ++i) sample += (i ? "," : "") + std::string(R"({"name":"p"})");
  auto st = bot::DecodeStatus(R"({"players":{"sample":[)" + sample + "]}}");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Sample.size(), bot::kMaxSample);
}

}  // namespace
