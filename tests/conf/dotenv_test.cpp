#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/dotenv.h"
#include "conf/settings.h"

namespace {

using conf::EnvVars;
using testing::ElementsAre;
using testing::Pair;

struct Case {
  const char* name;
  std::string text;
  EnvVars want;
};

TEST(DotEnvSyntax, Statements) {
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"colon separator", "A: x\nB:y", {{"A", "x"}, {"B", "y"}}},
      {"blanks around name and value", "  \tA  =  spaced value \t\n", {{"A", "spaced value"}}},
      {"blank lines and comments", "\n# a comment = with equals\n\n   # indented comment\nA=1\n\n", {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB=2\nexportC=3", {{"A", "1"}, {"B", "2"}, {"exportC", "3"}}},
      {"name characters", "a.b_C9=ok", {{"a.b_C9", "ok"}}},
      {"empty value", "A=\nB=", {{"A", ""}, {"B", ""}}},
      {"inline comment", "A=value # comment\nB=x#y\nC=a # b # c", {{"A", "value"}, {"B", "x#y"}, {"C", "a # b"}}},
      {"comment after tab", "A=v\t# c", {{"A", "v"}}},
      {"later statement wins", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"CRLF line ends", "A=1\r\nB=\"x\"\r\nC=3\r\n", {{"A", "1"}, {"B", "x"}, {"C", "3"}}},
      {"lone CR ends an unquoted value", "A=1\rB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"unicode blanks", "A=\xc2\xa0v\xc2\x85\n", {{"A", "v"}}},
      {"single quotes literal", "A='a \\n $B # not a comment'", {{"A", "a \\n $B # not a comment"}}},
      {"single quotes with escaped quote", "A='it\\'s'", {{"A", "it\\'s"}}},
      {"double quote escapes", R"(A="line\nnext\rx\"q\" \\ \t \z")", {{"A", "line\nnext\rx\"q\" \\ t z"}}},
      {"multi-line quoted", "A=\"one\ntwo\"\nB='three\nfour'", {{"A", "one\ntwo"}, {"B", "three\nfour"}}},
      {"quoted value keeps #", "A=\"x # y\" # trailing", {{"A", "x # y"}}},
      {"quoted value keeps blanks", "A=\"  padded  \"", {{"A", "  padded  "}}},
  };
  for (const auto& c : cases) {
    auto got = conf::ParseDotEnv(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DotEnvSyntax, Expansion) {
  const Case cases[] = {
      {"braced in double quotes", "A=x\nB=\"${A}y\"", {{"A", "x"}, {"B", "xy"}}},
      {"not in single quotes", "A=x\nC='${A}'", {{"A", "x"}, {"C", "${A}"}}},
      {"bare in unquoted", "A=x\nB=$A-$A", {{"A", "x"}, {"B", "x-x"}}},
      {"name stops at non-capital", "AB=1\nC=$ABc", {{"AB", "1"}, {"C", "1c"}}},
      {"unknown expands to nothing", "B=[$NOPE][${NOPE}]", {{"B", "[][]"}}},
      {"only earlier statements", "B=$A\nA=x", {{"B", ""}, {"A", "x"}}},
      {"escaped dollar", "A=x\nB=\\$A\nC=\"\\${A}\"", {{"A", "x"}, {"B", "$A"}, {"C", "${A}"}}},
      {"lone dollar and unclosed brace", "A=x\nB=$ 5$\nC=${A", {{"A", "x"}, {"B", "$ 5$"}, {"C", "${A"}}},
      {"lower-case is not a reference", "a=x\nB=$a", {{"a", "x"}, {"B", "$a"}}},
      {"value of the latest statement", "A=1\nA=2\nB=$A", {{"A", "2"}, {"B", "2"}}},
      {"escaped backslash before a reference", "A=x\nB=\"\\\\$A\"", {{"A", "x"}, {"B", "\\x"}}},
  };
  ::setenv("NOPE", "from the environment", 1);
  for (const auto& c : cases) {
    auto got = conf::ParseDotEnv(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  ::unsetenv("NOPE");
}

TEST(DotEnvSyntax, Errors) {
  struct Bad {
    std::string text;
    std::string want;
  } cases[] = {
      {"A=1\nB-C=2\n", "line 2: unexpected character \"-\" in the variable name"},
      {"FOO BAR=1", "line 1: a blank inside the variable name (or no \"=\" after it)"},
      {"JUSTANAME\nB=2", "line 1: no \"=\" after the variable name"},
      {"A=1\r\n\r\nLAST", "line 3: no \"=\" after the variable name"},
      {"=value", "line 1: \"=\" with no variable name before it"},
      {"A=1\n\xC3\xA9=2", "line 2: unexpected character in the variable name"},
      {"A=1\nB=\"open\nC=2", "line 2: unterminated quoted value: no closing double quote after the opening one"},
      {"A='it\\'s\n", "line 1: unterminated quoted value: no closing single quote after the opening one"},
  };
  for (const auto& c : cases) {
    auto got = conf::ParseDotEnv(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Each test gets its own directory and its own variable names.
class DotEnvFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cg-dotenv-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& text) {
    auto p = dir_ / ".env";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST_F(DotEnvFile, EnvironmentAlwaysWins) {
  ::setenv("CGT_SET", "from env", 1);
  ::setenv("CGT_EMPTY", "", 1);
  ::unsetenv("CGT_NEW");
  auto path = write("CGT_SET=file\nCGT_EMPTY=file\nexport CGT_NEW=\"fresh ${CGT_SET}\"\n");
  EXPECT_TRUE(conf::LoadDotEnv(path).ok());
  EXPECT_EQ(env("CGT_SET"), "from env");
  EXPECT_EQ(env("CGT_EMPTY"), "");
  // The reference sees the file's own value, not the environment's.
  EXPECT_EQ(env("CGT_NEW"), "fresh file");
  ::unsetenv("CGT_SET");
  ::unsetenv("CGT_EMPTY");
  ::unsetenv("CGT_NEW");
}

TEST_F(DotEnvFile, MalformedFileAppliesNothing) {
  ::unsetenv("CGT_M1");
  ::unsetenv("CGT_M2");
  auto path = write("CGT_M1=1\nnot a statement\nCGT_M2=2\n");
  base::Error e = conf::LoadDotEnv(path);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(env("CGT_M1"), std::nullopt);
  EXPECT_EQ(env("CGT_M2"), std::nullopt);
}

TEST_F(DotEnvFile, MissingOrUnreadableFileDoesNothing) {
  EXPECT_FALSE(conf::LoadDotEnv((dir_ / "absent.env").string()).ok());
  // A directory cannot be read as a file.
  EXPECT_FALSE(conf::LoadDotEnv(dir_.string()).ok());
}

}  // namespace

namespace {

// The shipped example is a valid .env that sets the six variables.
TEST(DotEnvExample, ParsesAndSetsEveryVariable) {
  std::ifstream in(CG_SOURCE_DIR "/.env.example", std::ios::binary);
  ASSERT_TRUE(in);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vars = conf::ParseDotEnv(text);
  ASSERT_TRUE(vars) << vars.error().text();
  std::vector<std::string> names;
  for (const auto& [k, v] : *vars) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"HTTP_PROXY", "BOT_TOKEN", "MC_SERVER", "MC_BOT_NAME", "GROUP_ID",
                                             "DB_PATH"}));
  for (const auto& [k, v] : *vars) {
    if (k == "GROUP_ID") {
      EXPECT_TRUE(conf::ParseInt(v)) << v;
    }
    if (k == "DB_PATH") {
      EXPECT_EQ(v, "bind.db?_pragma=journal_mode(WAL)");
    }
  }
}

}  // namespace
