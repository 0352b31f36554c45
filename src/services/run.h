// Start-up and the game-session loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "conf/settings.h"
#include "services/tgbot/group.h"
#include "utils/database/database.h"
#include "utils/database/lock.h"

namespace services {

// The kind of error a game session returns when its login failed, so that it
// never reached play (refused, timed out, EOF, kicked during the login, DNS).
inline constexpr base::Kind kLoginFailed{"login failed"};
// A failed login whose cause the group has been told of in words of its own:
// the session loop does not add kRetryingLine.
inline constexpr base::Kind kLoginFailureTold{"login failure told"};

// A login never starts sooner than this after the previous one began:
// Bukkit-based servers refuse a connection within 4 s of the last one.
inline constexpr std::chrono::seconds kLoginSpacing{5};

// Group lines of an outage: when a stretch of failed logins begins (followed
// by the error), and when the bot is back in game after one.
inline constexpr std::string_view kRetryingLine = "游戏服务器连接失败，正在重试：";
std::string ReconnectedLine(std::chrono::seconds down);

// What the game bridge supplies; main wires it in. An empty member means
// the bridge is not linked into this build.
struct Linked {
  // One game session (the game bridge's Run) on the binding store the
  // start-up opened; returns when the session ends.
  std::function<base::Error(const std::shared_ptr<::utils::database::DB>& store)> session;
  // The bridge's chat sender handed to the front (/talk).
  std::function<base::Error(const std::string&)> talk;
  // The names in the current session's player list (/list).
  std::function<std::vector<std::string>()> players;
  // Ends the current game session's connection, if one is logged in; safe
  // from any thread.
  std::function<void()> endSession;
};

// What the start-up made, owned by whoever runs the service: the settings,
// read once, the binding store (opened once on DB_PATH and passed to the
// group, the front and the game sessions), the group, and the lock that
// tells the tools on this machine that the service runs (see
// utils/database/lock.h).
struct Started {
  conf::botSettings settings;
  std::shared_ptr<::utils::database::DB> store;
  std::unique_ptr<tgbot::Group> group;
  ::utils::database::ServiceLock lock;
};

// Steps 1-5 of the start-up: .env, settings, database check, migration,
// the database's lock, scheduler and task workers. A database that cannot be
// opened or migrated, an empty DB_PATH, or a lock another service holds ends
// the process (exit status 2); so does a thread the system refuses to start.
// A lock file that cannot be made is logged, and the service runs without.
Started StartUp();
// Renders game lines with the language file at path (MC_LANG_FILE) from now
// on; a file that cannot be read or parsed is logged at level error and the
// built-in English table stays. Nothing for an empty path.
void useLanguageFile(const std::string& path);

// How long to wait before the next login, from how long the session that
// just ended lasted after its login. The first re-login is immediate; while
// sessions keep ending within kShort, each further one waits 1 s, 2 s, 4 s
// ... up to kLongest; a session of kSteady or more starts over.
class Backoff {
 public:
  static constexpr std::chrono::seconds kShort{60};
  static constexpr std::chrono::seconds kSteady{600};
  static constexpr std::chrono::seconds kLongest{300};

  std::chrono::seconds Next(std::chrono::steady_clock::duration lasted);

 private:
  std::chrono::seconds next_{0};
};

// The clock and the sleep of the session loop, replaceable in tests.
struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
};

// Runs `count` sessions one after another (0: forever). A session that ends
// with an error after reaching play is reported as "致命错误：" + its text
// through `post`. A failed login (kLoginFailed) is logged; the first one of a
// stretch is posted as kRetryingLine + its text, and the login that ends the
// stretch as ReconnectedLine (from the end of the last session in play).
// Before each re-login it waits as Backoff says, and at least until
// kLoginSpacing after the previous login began, and logs the wait; a
// session's length counts from its login (NoteLogin), or from its start when
// it never logged in.
// Only a failed login before any session of this loop reached play ends the
// loop: it returns that error (a wrong MC_SERVER fails fast at start). After
// `count` sessions it returns no error.
base::Error SessionLoop(const std::function<base::Error()>& session,
                        const std::function<base::Error(const std::string&)>& post, std::size_t count = 0,
                        const Pacing& pacing = {});

// Tells the session loop running on this thread, the counters and systemd
// (with the status line of the bot `name`) that a login succeeded.
void NoteLogin(const std::string& name);

// StartUp, the group's posting interface, the session loop on its own
// thread, then the Telegram front on this thread.
// When the session loop ends (the first login failed), the process ends with
// status 1 after waiting posts had their chance (shutdown::Exit).
// Under systemd: READY=1 after the first login, STATUS= lines, and WATCHDOG=1
// while the game loop and the update poller make progress.
[[noreturn]] void Run(const Linked& linked);

}  // namespace services
