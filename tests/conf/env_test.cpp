#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "conf/dotenv.h"
#include "conf/settings.h"
#include "support/stderr_capture.h"

namespace {

TEST(GroupIDSyntax, Accepted) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-1001234567890", -1001234567890},
      {"+42", 42},
      {"-0", 0},
      {"0x10", 16},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B1", 1},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0_17", 15},
      {"1_000_000", 1000000},
      {"-100_123", -100123},
      {"0x_ff_ff", 65535},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = conf::ParseInt(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(GroupIDSyntax, Rejected) {
  const char* cases[] = {
      "",      "abc",   "-",     "+",    "0x",   "0b",    "0o",    "08",    "0b2",   "0o8",  "12a",
      " 12",   "12 ",   "1__0",  "_1",   "1_",   "0x_",   "-_1",   "++1",   "0x1g",  "1.5",  "1e3",
      "9223372036854775808", "-9223372036854775809", "0x8000000000000000", "99999999999999999999999",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(conf::ParseInt(c)) << '"' << c << '"';
  }
  EXPECT_EQ(conf::ParseInt("abc").error().text(), "conf: parsing \"abc\": invalid syntax");
  EXPECT_EQ(conf::ParseInt("9223372036854775808").error().text(),
            "conf: parsing \"9223372036854775808\": value out of range");
}

const char* kVars[] = {"HTTP_PROXY", "BOT_TOKEN", "MC_SERVER", "MC_BOT_NAME", "GROUP_ID", "DB_PATH"};

void clearVars() {
  for (const char* v : kVars) ::unsetenv(v);
}

TEST(ReadEnv, SettingsEqualTheEnvironment) {
  clearVars();
  ::setenv("HTTP_PROXY", "socks5://127.0.0.1:1080", 1);
  ::setenv("BOT_TOKEN", "123:abc", 1);
  ::setenv("MC_SERVER", "127.0.0.1:25565", 1);
  ::setenv("MC_BOT_NAME", "", 1);
  ::setenv("GROUP_ID", "-1001", 1);
  ::setenv("DB_PATH", "bind.db?_pragma=journal_mode(WAL)", 1);
  conf::botSettings s;
  s.MCBotName = "stale";
  conf::ReadEnv(s);
  EXPECT_EQ(s.HTTPProxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(s.BotToken, "123:abc");
  EXPECT_EQ(s.MCServer, "127.0.0.1:25565");
  EXPECT_EQ(s.MCBotName, "");  // set but empty still counts
  EXPECT_EQ(s.GroupID, -1001);
  EXPECT_EQ(s.DBPath, "bind.db?_pragma=journal_mode(WAL)");

  clearVars();
  conf::botSettings untouched;
  conf::ReadEnv(untouched);
  EXPECT_EQ(untouched.DBPath, "");
  EXPECT_EQ(untouched.GroupID, 0);
}

// A malformed GROUP_ID is reported with its name and does not blank the
// variables read after it.
TEST(ReadEnv, MalformedGroupIDIsLoggedAndTheRestIsRead) {
  for (const char* bad : {"abc", ""}) {
    clearVars();
    ::setenv("GROUP_ID", bad, 1);
    ::setenv("DB_PATH", "bind.db", 1);
    ::setenv("MC_BOT_NAME", "bot", 1);

    conf::botSettings s;
    std::string out = support::captureStderr([&] { conf::ReadEnv(s); });

    EXPECT_EQ(s.GroupID, 0) << bad;
    EXPECT_EQ(s.DBPath, "bind.db") << bad;
    EXPECT_EQ(s.MCBotName, "bot") << bad;
    std::string tail = " level=error msg=\"GROUP_ID is not a valid integer\" error=\"conf: parsing \\\"" +
                       std::string(bad) + "\\\": invalid syntax\"\n";
    EXPECT_EQ(out.substr(0, 6), "time=\"") << out;
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  }
  clearVars();
}

// GROUP_RATE: a non-negative integer is taken (0 turns pacing off);
// anything else is logged at level error and leaves the default of 20.
// MC_PASSWORD: taken when a login plugin can be given it as one command
// argument; otherwise logged without the password and not used.
TEST(ReadEnv, Password) {
  struct Case {
    std::string value;
    bool used;
    const char* why;  // the log line's reason
  };
  const Case cases[] = {
      {"Abc12345", true, ""},
      {"pässwörd-中文", true, ""},
      {"two words", false, "it holds a blank, and login plugins split their arguments at blanks"},
      {"tab\there", false, "it holds a control character"},
      {std::string("line\nbreak"), false, "it holds a control character"},
      {"bad\x7f", false, "it holds a control character"},
      {"sect\xc2\xa7ion", false, "it holds the section sign"},
      {std::string(101, 'a'), false, "it is longer than 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    clearVars();
    ::setenv("MC_PASSWORD", c.value.c_str(), 1);
    conf::botSettings s;
    std::string out = support::captureStderr([&] { conf::ReadEnv(s); });
    EXPECT_EQ(s.MCPassword, c.used ? c.value : "");
    if (c.used) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("level=error msg=\"MC_PASSWORD is not used: "), std::string::npos) << out;
      EXPECT_NE(out.find(c.why), std::string::npos) << out;
      EXPECT_EQ(out.find(c.value), std::string::npos) << "the password was logged: " << out;
    }
  }
  ::unsetenv("MC_PASSWORD");
  clearVars();
}

TEST(ReadEnv, GroupRate) {
  struct Case {
    const char* value;  // nullptr: unset
    int rate;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 20, false}, {"0", 0, false},   {"35", 35, false},     {"-1", 20, true},
      {"abc", 20, true},    {"1.5", 20, true}, {"", 20, true},        {"99999999999", 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    clearVars();
    if (c.value) {
      ::setenv("GROUP_RATE", c.value, 1);
    } else {
      ::unsetenv("GROUP_RATE");
    }
    conf::botSettings s;
    std::string out = support::captureStderr([&] { conf::ReadEnv(s); });

    EXPECT_EQ(s.GroupRate, c.rate);
    if (c.logged) {
      EXPECT_NE(out.find("level=error msg=\"GROUP_RATE is not a non-negative integer; using 20\""), std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  ::unsetenv("GROUP_RATE");
  clearVars();
}

TEST(DotEnvAndEnvironment, ExportedNegativeGroupIDWithComment) {
  clearVars();
  auto dir = std::filesystem::temp_directory_path() / ("cg-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".env") << "export GROUP_ID=-1001234 # the group\nDB_PATH=file.db\nMC_SERVER=from-file\n";
  ::setenv("MC_SERVER", "from-env", 1);
  ASSERT_TRUE(conf::LoadDotEnv((dir / ".env").string()).ok());
  conf::botSettings s;
  conf::ReadEnv(s);
  EXPECT_EQ(s.GroupID, -1001234);
  EXPECT_EQ(s.DBPath, "file.db");
  EXPECT_EQ(s.MCServer, "from-env");
  std::filesystem::remove_all(dir);
  clearVars();
}

}  // namespace
