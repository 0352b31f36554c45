// Start-up and the game-session loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace services {

// What the other modules supply; main wires them in. An empty member means
// that module is not linked into this build.
struct Linked {
  // One game session (the game bridge's Run); returns when the session ends.
  std::function<base::Error()> session;
  // The group sender: posts a text to the configured group.
  std::function<base::Error(const std::string&)> post;
  // The Telegram front's Run; `talk` is the bridge's chat sender.
  std::function<void(std::function<base::Error(const std::string&)> talk)> front;
  // The bridge's chat sender handed to the front.
  std::function<base::Error(const std::string&)> talk;
  // Ends the current game session's connection, if one is logged in; safe
  // from any thread.
  std::function<void()> endSession;
};

// Steps 1-5 of the start-up: .env, settings, database check, migration,
// scheduler and task workers. A database that cannot be opened or migrated,
// or an empty DB_PATH, ends the process (exit status 2); so does a thread the
// system refuses to start.
void StartUp();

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
// with an error is reported as "致命错误：" + its text through `post`. Before
// each re-login it waits as Backoff says, and logs the wait; a session's
// length counts from its login (NoteLogin), or from its start when it never
// logged in.
void SessionLoop(const std::function<base::Error()>& session,
                 const std::function<base::Error(const std::string&)>& post, std::size_t count = 0,
                 const Pacing& pacing = {});

// Tells the session loop, the counters and systemd that a login succeeded.
void NoteLogin(const std::string& name);

// StartUp, the session loop on its own thread, then the front on this thread.
// Under systemd: READY=1 after the first login, STATUS= lines, and WATCHDOG=1
// while the game loop and the update poller make progress.
[[noreturn]] void Run(const Linked& linked);

}  // namespace services
