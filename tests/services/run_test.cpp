#include "services/run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <cerrno>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/settings.h"
#include "utils/database/lock.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ElementsAre;

// A fake clock for the loop: sleeping moves it on.
struct FakeTime {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::seconds> waits;
  services::Pacing pacing() {
    return {.now = [this] { return t; }, .sleep = [this](std::chrono::seconds d) {
              waits.push_back(d);
              t += d;
            }};
  }
};

base::Error loginFailure(const std::string& text) {
  return base::Error::wrap("", base::Error(text), &services::kLoginFailed);
}

// Sessions in play that end at once: each end is posted, and re-logins back
// off, never sooner than 5 s after the previous login began.
TEST(SessionLoop, EachEndedSessionIsPostedAndReloginsBackOff) {
  std::vector<base::Error> results = {base::Error("EOF"), base::Error(), base::Error("bot: login error: kicked"),
                                      base::Error("read tcp: connection reset")};
  size_t next = 0;
  std::vector<std::string> posts;
  FakeTime time;
  const std::vector<std::chrono::seconds> lengths = {1s, 3s, 10s, 1s};
  services::SessionLoop loop(
      [&](const std::string& text) {
        posts.push_back(text);
        // A failed post (no Telegram client yet) changes nothing.
        return base::Error("telegram: no bot client");
      },
      time.pacing());
  base::Error end = loop.Run(
      [&] {
        time.t += lengths.at(next);
        return results.at(next++);
      },
      results.size());
  EXPECT_TRUE(end.ok()) << end.text();
  EXPECT_EQ(next, results.size());
  EXPECT_THAT(posts, ElementsAre("致命错误：EOF", "致命错误：bot: login error: kicked",
                                 "致命错误：read tcp: connection reset"));
  // Back-off 0, 1, 2, raised to 5 s from the previous login's start where
  // the session was shorter.
  EXPECT_THAT(time.waits, ElementsAre(4s, 2s, 2s));
  // Without a group sender the loop still goes on.
  next = 0;
  EXPECT_TRUE(services::SessionLoop(nullptr, time.pacing()).Run([&] { return results.at(next++); }, results.size()).ok());
  EXPECT_EQ(next, results.size());
}

// The loop measures each session on its clock and waits what the rule says.
TEST(SessionLoop, SessionLengthsOnTheLoopsClockDecideTheWaits) {
  using Clock = std::chrono::steady_clock;
  const std::vector<Clock::duration> lengths = {5s, 5s, 5s, 11min, 5s, 5s, 5s};
  size_t n = 0;
  FakeTime time;
  services::SessionLoop(nullptr, time.pacing())
      .Run(
          [&] {
            time.t += lengths.at(n++);
            return base::Error("kicked");
          },
          lengths.size());
  // 0, 1, 2 (none logged as a sleep when 0), reset by the long one, then 0, 1.
  EXPECT_THAT(time.waits, ElementsAre(1s, 2s, 1s));
}

// A failed login before any session reached play ends the loop with its
// error (a wrong MC_SERVER fails fast); nothing is posted.
TEST(SessionLoop, AFailedFirstLoginEndsTheLoop) {
  size_t calls = 0;
  std::vector<std::string> posts;
  FakeTime time;
  services::SessionLoop loop(
      [&](const std::string& text) {
        posts.push_back(text);
        return base::Error();
      },
      time.pacing());
  base::Error end = loop.Run([&] {
    ++calls;
    return loginFailure("bot: connect server error: connection refused");
  });
  EXPECT_TRUE(end.is(services::kLoginFailed));
  EXPECT_EQ(end.text(), "bot: connect server error: connection refused");
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(time.waits.empty());
}

// Once a session reached play, failed logins never end the loop. The group
// hears of each stretch of them once, and once of the return, with the
// outage counted from the end of the session in play.
TEST(SessionLoop, FailedLoginsAfterPlayAreRetriedAndToldOncePerStretch) {
  struct Step {
    std::chrono::seconds lasts;
    bool logsIn;
    base::Error result;
  };
  const std::vector<Step> steps = {
      {3600s, true, base::Error("disconnect: Server closed")},
      {0s, false, loginFailure("connection refused")},
      {0s, false, loginFailure("timed out")},
      {1s, false, loginFailure("EOF")},
      {0s, false, loginFailure("lookup: no such host")},
      {0s, false, loginFailure("disconnect because: Connection throttled!")},
      {7200s, true, base::Error("disconnect: Server closed")},
      {0s, false, loginFailure("connection refused")},
      {120s, true, base::Error("EOF")},
  };
  size_t n = 0;
  FakeTime time;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> posts;
  std::vector<std::chrono::steady_clock::time_point> starts;
  services::SessionLoop loop(
      [&](const std::string& text) {
        posts.emplace_back(time.t, text);
        return base::Error();
      },
      time.pacing());
  base::Error end = loop.Run(
      [&] {
        const Step& s = steps.at(n++);
        starts.push_back(time.t);
        if (s.logsIn) loop.LoggedIn();
        time.t += s.lasts;
        return s.result;
      },
      steps.size());
  EXPECT_TRUE(end.ok()) << end.text();
  ASSERT_EQ(n, steps.size());

  std::vector<std::string> texts;
  for (auto& p : posts) texts.push_back(p.second);
  EXPECT_THAT(texts, ElementsAre("致命错误：disconnect: Server closed", "游戏服务器连接失败，正在重试：connection refused",
                                 // 5 + 5 + 4 + 5 + 8 s of waits, 1 s of logins
                                 "已重新连接游戏服务器（中断 28 秒）", "致命错误：disconnect: Server closed",
                                 "游戏服务器连接失败，正在重试：connection refused", "已重新连接游戏服务器（中断 5 秒）",
                                 "致命错误：EOF"));
  // The return is told when the login succeeds, not when that session ends.
  EXPECT_EQ(posts[2].first, starts[6]);
  // Back-off 0, 1, 2, 4, 8 s after the first long session, raised to 5 s
  // from the previous login's start; it starts over after the next one.
  EXPECT_THAT(time.waits, ElementsAre(5s, 5s, 4s, 5s, 8s, 5s));
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 5s) << "login " << i;
  }
}

TEST(Backoff, WaitsDoubleWhileSessionsEndQuicklyAndResetAfterASteadyOne) {
  struct Step {
    std::chrono::seconds lasted;
    std::chrono::seconds wait;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"quick endings double up to the ceiling",
       {{0s, 0s}, {1s, 1s}, {59s, 2s}, {10s, 4s}, {1s, 8s}, {1s, 16s}, {1s, 32s}, {1s, 64s}, {1s, 128s},
        {1s, 256s}, {1s, 300s}, {1s, 300s}}},
      {"a session of 60 s or more does not grow the wait, nor reset it",
       {{1s, 0s}, {1s, 1s}, {60s, 2s}, {599s, 2s}, {1s, 2s}, {1s, 4s}}},
      {"ten minutes start over",
       {{1s, 0s}, {1s, 1s}, {1s, 2s}, {600s, 0s}, {1s, 0s}, {1s, 1s}}},
      {"a steady first session",
       {{3600s, 0s}, {3600s, 0s}, {1s, 0s}, {1s, 1s}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    services::Backoff b;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(b.Next(steps[i].lasted), steps[i].wait) << "step " << i;
    }
  }
}

fs::path tempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("cg-run-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void clearVars() {
  for (const char* v : {"HTTP_PROXY", "BOT_TOKEN", "MC_SERVER", "MC_BOT_NAME", "GROUP_ID", "DB_PATH"}) ::unsetenv(v);
}

std::vector<std::string> schema(const fs::path& file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master ORDER BY rowid", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

TEST(StartUpDeathTest, RefusedDatabasesEndTheProcess) {
  auto dir = tempDir("refused");
  struct Case {
    std::optional<std::string> dbPath;
    std::string line;
  } cases[] = {
      {std::nullopt, "level=panic msg=\"DB_PATH is not set\""},
      {"", "level=panic msg=\"DB_PATH is not set\""},
      {(dir / "no" / "such" / "dir.db").string(), "level=panic msg=\"unable to open database fileInitializing DB Error\""},
      {(dir / "b.db").string() + "?_txlock=sometimes", "level=panic msg=\"unknown _txlock \\\\\"sometimes\\\\\"Initializing DB Error\""},
      {(dir / "view.db").string(), "level=panic msg=\"view `users` already exists\""},
      {(dir / "held.db").string(), "level=panic msg=\".*held.db.lock is locked: another craftgram service uses this database\""},
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "view.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW users AS SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Another service runs on held.db: it holds the lock beside it.
  std::string heldLock;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "held.db").c_str(), &db), SQLITE_OK);
    heldLock = utils::database::LockPathOf(db);
    sqlite3_close(db);
  }
  auto held = utils::database::ServiceLock::Take(heldLock);
  ASSERT_TRUE(held) << held.error().text();
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (::chdir(dir.c_str()) != 0) std::_Exit(126);
          clearVars();
          if (c.dbPath) ::setenv("DB_PATH", c.dbPath->c_str(), 1);
          services::StartUp();
          std::_Exit(0);
        },
        testing::ExitedWithCode(2), c.line);
  }
  fs::remove_all(dir);
}

TEST(StartUpDeathTest, DotEnvSettingsAndTheDatabaseFile) {
  auto dir = tempDir("dotenv");
  std::ofstream(dir / ".env") << "# craftgram\nexport GROUP_ID=0x10\nDB_PATH=bind.db # in the working directory\n"
                                 "MC_BOT_NAME=from-file\nMC_SERVER=\"127.0.0.1:25565\"\n";
  EXPECT_EXIT(
      {
        if (::chdir(dir.c_str()) != 0) std::_Exit(126);
        clearVars();
        ::setenv("MC_BOT_NAME", "", 1);
        const services::Started started = services::StartUp();
        const auto& s = started.settings;
        bool settings = (s.GroupID == 16 && s.DBPath == "bind.db" && s.MCBotName.empty() &&
                         s.MCServer == "127.0.0.1:25565" && s.HTTPProxy.empty());
        bool file = (schema(dir / "bind.db") == std::vector<std::string>{"users", "idx_users_deleted_at", "group_moves"});
        std::_Exit(settings && file ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

// The service binary, started with DB_PATH and no proxy: it creates the
// database with its table, then the Telegram front cannot reach the Bot API
// without a proxy and the process ends with status 2. The game server is a
// loopback socket that never answers, so the session cannot end it first.
TEST(Binary, CreatesTheDatabaseThenStopsWithoutAProxy) {
  auto dir = tempDir("binary");
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string server = "MC_SERVER=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::string exe = CG_BINARY_DIR "/src/craftgram";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(126);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[0]);
    char dbPath[] = "DB_PATH=bind.db";
    char groupID[] = "GROUP_ID=-100";
    char botAPI[] = "BOT_API_URL=http://127.0.0.1:9";
    char* envp[] = {dbPath, groupID, botAPI, server.data(), nullptr};
    char* argv[] = {exe.data(), nullptr};
    ::execve(exe.c_str(), argv, envp);
    std::_Exit(127);
  }
  ::close(errPipe[1]);
  std::string err;
  char buf[1024];
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      ADD_FAILURE() << "the service is still running: " << err;
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n > 0) {
      err.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << err;
  EXPECT_EQ(schema(dir / "bind.db"), (std::vector<std::string>{"users", "idx_users_deleted_at", "group_moves"})) << err;
  ::close(listener);
  fs::remove_all(dir);
}

}  // namespace
