// Start-up and the game-session loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "conf/settings.h"
#include "services/tgbot/group.h"
#include "utils/cron.h"
#include "utils/database/database.h"
#include "utils/database/lock.h"

namespace data::lang {
class Language;
}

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

namespace utils {
class Poster;
}

// One game server as the rest of the service sees it. The game bridge makes
// it; the service's start owns it and hands it to the session loop, the
// Telegram front (/talk, /list) and the stop.
class GameLink {
 public:
  virtual ~GameLink() = default;
  // One game session; returns when it ends. A failed login returns an error
  // of kind kLoginFailed.
  virtual base::Error RunSession() = 0;
  // /talk: queues text as a chat line of the bot player.
  virtual base::Error Talk(const std::string& text) = 0;
  // /list: the names the current session's tab list shows.
  virtual std::vector<std::string> Players() = 0;
  // Ends the current session's connection, if one is logged in; safe from
  // any thread.
  virtual void EndSession() = 0;
  // Since when (steady clock, nanoseconds) the current session's game loop
  // has been handling one packet; 0 while it waits, and without a session.
  virtual int64_t BusySince() const = 0;
};

// What the service's start hands a game server it makes. The references
// outlive the game server.
struct GameNeeds {
  conf::botSettings settings;  // a copy, read once
  utils::Poster& poster;       // the group's posting interface
  ::utils::Scheduler& timers;  // short timers (see utils/cron.h)
  // MC_LANG_FILE's language; null: the built-in English.
  std::shared_ptr<const data::lang::Language> language;
  // The binding store, for the join gate's and the kick run's lookups.
  std::shared_ptr<::utils::database::DB> store;
  // Called on the session's own thread each time a login succeeded, with the
  // name the server confirmed.
  std::function<void(const std::string& name)> loggedIn;
};

// What main links in: the maker of the game server; empty when the game
// bridge is not part of this build.
struct Linked {
  std::function<std::unique_ptr<GameLink>(GameNeeds)> game;
};

// What the start-up made, owned by whoever runs the service: the settings,
// read once, the binding store (opened once on DB_PATH and handed to the
// group, the front and the game server), the group, the timers, the
// language of game lines, and the lock that tells the tools on this machine
// that the service runs (see utils/database/lock.h).
struct Started {
  conf::botSettings settings;
  std::shared_ptr<::utils::database::DB> store;
  std::unique_ptr<tgbot::Group> group;
  std::unique_ptr<::utils::Scheduler> timers;
  std::shared_ptr<const data::lang::Language> language;
  ::utils::database::ServiceLock lock;
};

// The start-up: .env, settings, the language file, the store opened and
// migrated, the database's lock, the group, and the scheduler's thread. A database that cannot be
// opened or migrated, an empty DB_PATH, or a lock another service holds ends
// the process (exit status 2); so does a thread the system refuses to start.
// A lock file that cannot be made is logged, and the service runs without.
Started StartUp();
// The language file at path (MC_LANG_FILE) to render game lines with; a file
// that cannot be read or parsed is logged at level error, and the result is
// null (the built-in English table). Null for an empty path.
std::shared_ptr<const data::lang::Language> LanguageFile(const std::string& path);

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

// Runs game sessions one after another. A session that ends with an error
// after reaching play is reported as "致命错误：" + its text through `post`.
// A failed login (kLoginFailed) is logged; the first one of a stretch is
// posted as kRetryingLine + its text, and the login that ends the stretch as
// ReconnectedLine (from the end of the last session in play). Before each
// re-login it waits as Backoff says, and at least until kLoginSpacing after
// the previous login began, and logs the wait; a session's length counts
// from its login (LoggedIn), or from its start when it never logged in.
class SessionLoop {
 public:
  using Post = std::function<base::Error(const std::string&)>;
  explicit SessionLoop(Post post, Pacing pacing = {});

  // Runs `count` sessions (0: forever). Only a failed login before any
  // session of this loop reached play ends the loop: it returns that error
  // (a wrong MC_SERVER fails fast at start). After `count` sessions it
  // returns no error.
  base::Error Run(const std::function<base::Error()>& session, std::size_t count = 0);
  // The session under way has logged in; called on the loop's own thread
  // (the session's).
  void LoggedIn();

 private:
  void say(const std::string& text) const;

  const Post post_;
  const Pacing pacing_;
  bool played_ = false;    // a session of this loop reached play
  bool retrying_ = false;  // in a stretch of failed logins the group was told of
  std::chrono::steady_clock::time_point downSince_{};  // when the last session in play ended
  std::optional<std::chrono::steady_clock::time_point> loginAt_{};  // of the current session
};

// Tells the counters and systemd (with the status line of the bot `name`)
// that a login succeeded.
void AnnounceLogin(const std::string& name);

// StartUp, the group's posting interface, the game server with its session
// loop on a thread of its own, then the Telegram front on this thread.
// When the session loop ends (the first login failed), the process ends with
// status 1 after waiting posts had their chance (shutdown::Exit).
// Under systemd: READY=1 after the first login, STATUS= lines, and WATCHDOG=1
// while the game loop and the update poller make progress.
[[noreturn]] void Run(const Linked& linked);

}  // namespace services
