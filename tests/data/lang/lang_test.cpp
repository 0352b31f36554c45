// Language files as admins give them: the game's JSON, checked and bounded.
#include "data/lang/lang.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace lang = data::lang;

TEST(LanguageFile, ParsesTheGamesFormat) {
  // Language.loadFromJson: "%d", "%.2f" and "%1$d" take their argument as
  // text, as "%s" and "%1$s".
  auto l = lang::Parse(R"({"death.attack.mob": "%1$s被%2$s杀死了", "multiplayer.player.joined": "%s加入了游戏",
      "n": "第%d名 %.2f%% %3$d", "empty": ""})");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->Keys(), 4u);
  struct Row {
    const char* key;
    const char* want;
  } rows[] = {
      {"death.attack.mob", "%1$s被%2$s杀死了"},
      {"multiplayer.player.joined", "%s加入了游戏"},
      {"n", "第%s名 %s%% %3$s"},
      {"empty", ""},
  };
  for (const Row& r : rows) {
    auto v = (*l)->Lookup(r.key);
    ASSERT_TRUE(v) << r.key;
    EXPECT_EQ(*v, r.want) << r.key;
  }
  EXPECT_FALSE((*l)->Lookup("chat.type.text"));
}

TEST(LanguageFile, RefusesWhatIsNoLanguageFile) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "data/lang: the language file is not JSON"},
      {"{\"a\": \"b\"", "data/lang: the language file is not JSON"},
      {"[\"a\"]", "data/lang: the language file is not a JSON object"},
      {"{\"a\": 1}", "data/lang: the value of \"a\" is not text: a language file holds text only"},
      {"{\"a\": null}", "data/lang: the value of \"a\" is not text: a language file holds text only"},
      {"{\"a\": {\"b\": [\"c\"]}}", "data/lang: the language file nests values: it is not a language file"},
      {"{\"a\": \"" + std::string(lang::kMaxFileBytes, 'x') + "\"}", "data/lang: the language file is larger than 8 MiB"},
  };
  for (const Case& c : cases) {
    auto l = lang::Parse(c.text);
    ASSERT_FALSE(l) << c.text.substr(0, 40);
    EXPECT_EQ(l.error().text(), c.error);
  }
}

TEST(LanguageFile, LoadsFromDiskWithinTheBound) {
  char dir[] = "/tmp/cg-lang-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/zh_cn.json", big = std::string(dir) + "/big.json";
  std::ofstream(good) << R"({"multiplayer.player.joined": "%s加入了游戏"})";
  {
    std::ofstream f(big);
    f << "{\"a\": \"" << std::string(lang::kMaxFileBytes, 'x') << "\"}";
  }
  auto l = lang::LoadFile(good);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->Keys(), 1u);
  EXPECT_EQ(lang::LoadFile(big).error().text(), "data/lang: " + big + " is larger than 8 MiB");
  EXPECT_EQ(lang::LoadFile(std::string(dir) + "/none.json").error().text(),
            "data/lang: cannot open " + std::string(dir) + "/none.json: No such file or directory");
  std::remove(good.c_str());
  std::remove(big.c_str());
  rmdir(dir);
}

// The language file goes first, the English table after it.
TEST(LanguageFile, LookupFallsBackToEnglish) {
  auto l = lang::Parse(R"({"multiplayer.player.joined": "%s加入了游戏"})");
  ASSERT_TRUE(l);
  EXPECT_EQ(lang::Lookup(l->get(), "multiplayer.player.joined"), "%s加入了游戏");
  EXPECT_EQ(lang::Lookup(l->get(), "multiplayer.player.left"), "%s left the game");
  EXPECT_FALSE(lang::Lookup(l->get(), "no.such.key"));
  EXPECT_EQ(lang::Lookup(nullptr, "multiplayer.player.joined"), "%s joined the game");
}

}  // namespace
