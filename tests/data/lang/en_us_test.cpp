/*
 * Checks the English translation table in two ways: its size and a sample of exact texts through
 * Lookup, then a scan of the values in Map for placeholders in an unexpected form.
 */
#include <string>

#include <gtest/gtest.h>

#include "data/lang/en_us.h"

namespace {

namespace lang = data::lang::en_us;

TEST(EnUs, HoldsTheTableOfThisProtocolRelease) {
  // 6217 entries: the release that speaks protocol 763, which has keys the
  // release before it lacks.
  EXPECT_EQ(lang::Map().size(), 6217u);
  struct Row {
    const char* key;
    const char* value;
  };
  // The sample covers plain, numbered and %d placeholders, a literal %%, and embedded line breaks.
  const Row rows[] = {
      {"chat.type.text", "<%s> %s"},
      {"chat.type.announcement", "[%s] %s"},
      {"chat.type.team.sent", "-> %s <%s> %s"},
      {"multiplayer.player.joined", "%s joined the game"},
      {"multiplayer.player.joined.renamed", "%s (formerly known as %s) joined the game"},
      {"death.attack.arrow.item", "%[1]s was shot by %[2]s using %[3]s"},
      {"death.attack.outsideBorder", "%[1]s left the confines of this world"},
      {"death.attack.message_too_long", "Actually, the message was too long to deliver fully. Sorry! Here's stripped version: %s"},
      {"multiplayer.disconnect.kicked", "Kicked by an operator"},
      {"translation.test.complex", "Prefix, %s%[2]s again %s and %[1]s lastly %s and also %[1]s again!"},
      {"attribute.modifier.plus.1", "+%s%% %s"},
      {"narration.suggestion", "Selected suggestion %d out of %d: %s"},
      {"accessibility.onboarding.screen.title",
       "Welcome to Minecraft!\n\nWould you like to enable the Narrator or visit the Accessibility Settings?"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    auto v = lang::Lookup(r.key);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, r.value);
  }
  // An unknown or empty key gives no value, rather than an empty text or the key itself.
  EXPECT_FALSE(lang::Lookup("no.such.key").has_value());
  EXPECT_FALSE(lang::Lookup("").has_value());
}

TEST(EnUs, EveryPlaceholderIsInTheNumberedForm) {
  // After the conversion only %s, %[N]s, %% and %d remain, apart from the two
  // deliberately broken test keys.
  int deaths = 0;
  for (const auto& [key, value] : lang::Map()) {
    if (key.starts_with("death.")) ++deaths;
    if (key == "translation.test.invalid" || key == "translation.test.invalid2") continue;
    for (size_t i = value.find('%'); i != std::string_view::npos; i = value.find('%', i)) {
      std::string_view at = value.substr(i);
      // Length of the placeholder at this %, or 0 if its form is unknown. %[1]s gives 5; only one
      // digit from 1 to 9 is accepted. The size test comes first so that the indexing stays in
      // range.
      size_t len = at.starts_with("%%") || at.starts_with("%s") || at.starts_with("%d") ? 2
                   : at.size() >= 5 && at[1] == '[' && at[2] >= '1' && at[2] <= '9' && at.substr(3, 2) == "]s"
                       ? 5
                       : 0;
      EXPECT_NE(len, 0u) << key << ": " << value;
      // Skipping the whole placeholder keeps the second % of %% from being read as a new one:
      // "+%s%% %s" is visited at 1, 3 and 6. An unknown form still advances by one, so the loop
      // ends.
      i += len ? len : 1;
    }
    // Catches leftovers of the positional form %1$s.
    EXPECT_EQ(value.find("$s"), std::string::npos) << key << ": " << value;
  }
  EXPECT_EQ(deaths, 99);
}

}  // namespace
