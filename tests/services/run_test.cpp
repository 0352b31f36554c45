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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ElementsAre;

// Sessions that end at once: each failure is posted, the first re-login is
// immediate and the next ones back off.
TEST(SessionLoop, EachFailedSessionIsPostedAndReloginsBackOff) {
  std::vector<base::Error> results = {base::Error("EOF"), base::Error(), base::Error("bot: login error: kicked"),
                                      base::Error("read tcp: connection reset")};
  size_t next = 0;
  std::vector<std::string> posts;
  std::vector<std::chrono::seconds> waits;
  services::Pacing pacing{.now = [] { return std::chrono::steady_clock::time_point{}; },
                          .sleep = [&](std::chrono::seconds d) { waits.push_back(d); }};
  services::SessionLoop([&] { return results.at(next++); },
                        [&](const std::string& text) {
                          posts.push_back(text);
                          // A failed post (no Telegram client yet) changes nothing.
                          return base::Error("telegram: no bot client");
                        },
                        results.size(), pacing);
  EXPECT_EQ(next, results.size());
  EXPECT_THAT(posts, ElementsAre("致命错误：EOF", "致命错误：bot: login error: kicked",
                                 "致命错误：read tcp: connection reset"));
  // Four sessions, three re-logins: at once, then 1 s, then 2 s.
  EXPECT_THAT(waits, ElementsAre(1s, 2s));
  // Without a group sender the loop still goes on.
  next = 0;
  services::SessionLoop([&] { return results.at(next++); }, nullptr, results.size(), pacing);
  EXPECT_EQ(next, results.size());
}

// The loop measures each session on its clock and waits what the rule says.
TEST(SessionLoop, SessionLengthsOnTheLoopsClockDecideTheWaits) {
  using Clock = std::chrono::steady_clock;
  const std::vector<Clock::duration> lengths = {5s, 5s, 5s, 11min, 5s, 5s, 5s};
  Clock::time_point t{};
  size_t n = 0;
  std::vector<std::chrono::seconds> waits;
  services::Pacing pacing{.now = [&] { return t; }, .sleep = [&](std::chrono::seconds d) {
                            waits.push_back(d);
                            t += d;
                          }};
  services::SessionLoop(
      [&] {
        t += lengths.at(n++);
        return base::Error("kicked");
      },
      nullptr, lengths.size(), pacing);
  // 0, 1, 2 (none logged as a sleep when 0), reset by the long one, then 0, 1.
  EXPECT_THAT(waits, ElementsAre(1s, 2s, 1s));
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
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "view.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW users AS SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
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
        services::StartUp();
        const auto& s = conf::botSettingsInstance;
        bool settings = (s.GroupID == 16 && s.DBPath == "bind.db" && s.MCBotName.empty() &&
                         s.MCServer == "127.0.0.1:25565" && s.HTTPProxy.empty());
        bool file = (schema(dir / "bind.db") == std::vector<std::string>{"users", "idx_users_deleted_at"});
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
  EXPECT_EQ(schema(dir / "bind.db"), (std::vector<std::string>{"users", "idx_users_deleted_at"})) << err;
  ::close(listener);
  fs::remove_all(dir);
}

}  // namespace
