#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"

#define ESC "\x1b"

namespace {

using chat::Message;

struct RenderCase {
  const char* name;
  std::string json;
  std::string ansi;   // String()
  std::string plain;  // ClearString()
};

TEST(MessageRender, WithAndWithoutEscapeSequences) {
  const std::vector<RenderCase> cases = {
      {"a plain string", R"("hello")", "hello", "hello"},
      {"an array of runs", R"(["a",{"text":"b","color":"red"}])", "a" ESC "[91mb" ESC "[0m", "ab"},
      {"bold and a colour", R"({"text":"x","bold":true,"color":"gold"})", ESC "[1;33mx" ESC "[0m", "x"},
      {"every style flag in order",
       R"({"text":"x","strikethrough":true,"underlined":true,"italic":true,"bold":true,"color":"white"})",
       ESC "[1;3;4;9;97mx" ESC "[0m", "x"},
      {"obfuscated, font, insertion and events are not rendered",
       R"({"text":"x","obfuscated":true,"font":"alt","insertion":"i","clickEvent":{"action":"a","value":"v"}})",
       "x", "x"},
      {"a nested reset ends the parent's style for the rest of it",
       R"({"text":"a","color":"red","extra":[{"text":"b","bold":true},"c"]})",
       ESC "[91ma" ESC "[1mb" ESC "[0mc" ESC "[0m", "abc"},
      {"text comes before the translation", R"({"text":"a","translate":"multiplayer.player.left","with":["B"]})",
       "aB left the game", "aB left the game"},
      {"player chat", R"({"translate":"chat.type.text","with":["Player1","hi"]})", "<Player1> hi",
       "<Player1> hi"},
      {"a red sender name", R"({"translate":"chat.type.text","with":[{"text":"Player1","color":"red"},"hi"]})",
       "<" ESC "[91mPlayer1" ESC "[0m> hi", "<Player1> hi"},
      {"numbered placeholders", R"({"translate":"death.attack.arrow","with":["A","B"]})", "A was shot by B",
       "A was shot by B"},
      {"a key new in this release", R"({"translate":"death.attack.outsideBorder","with":["Steve"]})",
       "Steve left the confines of this world", "Steve left the confines of this world"},
      {"mixed placeholders go on after a numbered one",
       R"({"translate":"translation.test.complex","with":["A","B","C","D","E"]})",
       "Prefix, AB again C and A lastly B and also A again!",
       "Prefix, AB again C and A lastly B and also A again!"},
      {"a repeated argument renders the same each time",
       R"({"translate":"translation.test.complex","with":[{"text":"A","color":"red"},"B","C"]})",
       "Prefix, " ESC "[91mA" ESC "[0mB again C and " ESC "[91mA" ESC "[0m lastly B and also " ESC
       "[91mA" ESC "[0m again!",
       "Prefix, AB again C and A lastly B and also A again!"},
      {"a literal per cent sign", R"({"translate":"attribute.modifier.plus.1","with":["12","Speed"]})",
       "+12% Speed", "+12% Speed"},
      {"%d takes the next argument", R"({"translate":"narration.suggestion","with":["1","3","x"]})",
       "Selected suggestion 1 out of 3: x", "Selected suggestion 1 out of 3: x"},
      {"a missing argument leaves its placeholder", R"({"translate":"death.attack.arrow.item","with":["A"]})",
       "A was shot by %[2]s using %[3]s", "A was shot by %[2]s using %[3]s"},
      {"a missing plain argument", R"({"translate":"chat.type.text","with":["A"]})", "<A> %s", "<A> %s"},
      {"surplus arguments are not shown, as in the game",
       R"({"translate":"chat.type.text","with":["A","B","C"]})", "<A> B", "<A> B"},
      {"a per cent sign that starts no placeholder", R"({"translate":"translation.test.invalid","with":["A"]})",
       "hi %", "hi %"},
      {"a per cent sign before blanks", R"({"translate":"translation.test.invalid2","with":["A"]})",
       "hi %  s", "hi %  s"},
      {"an unknown key shows the key and its arguments",
       R"({"translate":"no.such.key","with":["A",{"text":"B","color":"red"}]})",
       "no.such.key A " ESC "[91mB" ESC "[0m", "no.such.key A B"},
      {"an unknown key without arguments", R"({"translate":"no.such.key"})", "no.such.key", "no.such.key"},
      {"an unknown colour name adds no parameter", R"({"text":"x","color":"reset"})", "x", "x"},
      {"an unknown colour beside a style", R"({"text":"x","bold":true,"color":"reset"})", ESC "[1mx" ESC "[0m",
       "x"},
      {"a hexadecimal colour is a 24-bit colour", R"({"text":"x","color":"#FF8000"})",
       ESC "[38;2;255;128;0mx" ESC "[0m", "x"},
      {"a hexadecimal colour with every flag", R"({"text":"x","bold":true,"italic":true,"underlined":true,)"
       R"("strikethrough":true,"color":"#ffffff"})", ESC "[1;3;4;9;38;2;255;255;255mx" ESC "[0m", "x"},
      {"a malformed hexadecimal colour is unknown", R"({"text":"x","color":"#12345g"})", "x", "x"},
      {"a colour name in capitals is unknown", R"({"text":"x","color":"RED"})", "x", "x"},
      {"formatting codes in text", R"("§aHi")", ESC "[92mHi" ESC "[0m", "Hi"},
      {"formatting codes inside a coloured run", R"({"text":"§lB§rC","color":"blue"})",
       ESC "[94m" ESC "[1mB" ESC "[0mC" ESC "[0m", "BC"},
      {"codes the table lacks stay as written", R"("§AHi §kx")", "§AHi §kx", "§AHi §kx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = chat::ParseJSON(c.json);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->String(), c.ansi);
    EXPECT_EQ(m->ClearString(), c.plain);
    EXPECT_EQ(m->ClearString().find('\x1b'), std::string::npos);
    EXPECT_EQ(m->String().find(ESC "[m"), std::string::npos);
    EXPECT_EQ(m->String().find(";m"), std::string::npos);
  }
}

TEST(MessageRender, AppendingKeepsWhatIsThere) {
  Message m("x");
  m.Color = "red";
  std::string out = "prefix ";
  m.AppendString(out);
  m.AppendClearString(out);
  EXPECT_EQ(out, "prefix " ESC "[91mx" ESC "[0mx");
}

// Each level uses its argument three times, so without a bound a chain of 40
// levels would render to 3^40 bytes.
TEST(MessageRender, RepeatedArgumentsCannotExplode) {
  std::string json = R"("x")";
  for (int i = 0; i < 40; ++i) {
    json = R"({"translate":"translation.test.complex","with":[)" + json + R"(,"b","c"]})";
  }
  auto m = chat::ParseJSON(json);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  std::string s = m->String();
  EXPECT_LT(s.size(), size_t{8} << 20);
  EXPECT_EQ(s.rfind(" again!"), s.size() - 7);
  // Below the bound nothing is dropped: 3 levels repeat "Q" 27 times.
  std::string small = R"("Q")";
  for (int i = 0; i < 3; ++i) {
    small = R"({"translate":"translation.test.complex","with":[)" + small + R"(,"b","c"]})";
  }
  std::string plain = chat::ParseJSON(small)->ClearString();
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 'Q'), 27);
}

struct CodeCase {
  std::string in;
  std::string ansi;
  bool converted;
  std::string plain;
};

TEST(TransCtrlSeq, ConvertsKnownCodesOnly) {
  const std::vector<CodeCase> cases = {
      {"§aHi", ESC "[92mHi", true, "Hi"},
      {"§0§1§2§3§4§5§6§7§8§9", ESC "[30m" ESC "[34m" ESC "[32m" ESC "[36m" ESC "[31m" ESC "[35m" ESC "[33m" ESC
       "[37m" ESC "[90m" ESC "[94m", true, ""},
      {"§b§c§d§e§f", ESC "[96m" ESC "[91m" ESC "[95m" ESC "[93m" ESC "[97m", true, ""},
      {"§lB§mS§nU§oI§rR", ESC "[1mB" ESC "[9mS" ESC "[4mU" ESC "[3mI" ESC "[0mR", true, "BSUIR"},
      {"§AHi", "§AHi", false, "§AHi"},
      {"§kHi§KHi", "§kHi§KHi", false, "§kHi§KHi"},
      {"§zHi §", "§zHi §", false, "§zHi §"},
      {"§§a", "§" ESC "[92m", true, "§"},
      {"é\xC2", "é\xC2", false, "é\xC2"},
      {"no codes", "no codes", false, "no codes"},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [ansi, converted] = chat::TransCtrlSeq(c.in, true);
    EXPECT_EQ(ansi, c.ansi);
    EXPECT_EQ(converted, c.converted);
    auto [plain, plainConverted] = chat::TransCtrlSeq(c.in, false);
    EXPECT_EQ(plain, c.plain);
    EXPECT_FALSE(plainConverted);
  }
}

}  // namespace
