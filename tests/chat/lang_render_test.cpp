// Game lines rendered in the language of a language file, then English,
// then the component's own fallback.
#include <gtest/gtest.h>

#include "chat/message.h"
#include "data/lang/lang.h"

namespace {

TEST(MessageRender, LanguageFileThenEnglishThenFallback) {
  auto zh = data::lang::Parse(R"({"multiplayer.player.joined": "%s加入了游戏",
      "death.attack.mob": "%1$s被%2$s杀死了", "entity.minecraft.zombie": "僵尸"})");
  ASSERT_TRUE(zh) << zh.error().text();
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"translate":"multiplayer.player.joined","color":"yellow","with":[{"text":"Steve"}]})", "Steve加入了游戏"},
      {R"({"translate":"death.attack.mob","with":[{"text":"Steve"},{"translate":"entity.minecraft.zombie"}]})",
       "Steve被僵尸杀死了"},
      // Missing from the file: English.
      {R"({"translate":"multiplayer.player.left","with":[{"text":"Steve"}]})", "Steve left the game"},
      // Missing from both: the component's fallback, then the key itself.
      {R"({"translate":"plugin.greeting","fallback":"Hello %s!","with":[{"text":"Steve"}]})", "Hello Steve!"},
      {R"({"translate":"plugin.greeting","with":[{"text":"Steve"}]})", "plugin.greeting Steve"},
      // A fallback never wins over a table that has the key.
      {R"({"translate":"multiplayer.player.joined","fallback":"%s came","with":[{"text":"Alex"}]})", "Alex加入了游戏"},
  };
  for (const Case& c : cases) {
    auto m = chat::ParseJSON(c.json);
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->ClearString(zh->get()), c.want) << c.json;
  }
  auto joined = chat::ParseJSON(cases[0].json);
  EXPECT_EQ(joined->ClearString(), "Steve joined the game");
  // The fallback survives a round trip through JSON.
  auto withFallback = chat::ParseJSON(cases[3].json);
  auto again = chat::ParseJSON(*withFallback->MarshalJSON());
  EXPECT_EQ(*again, *withFallback);
}

}  // namespace
