// Start-up and the game-session loop.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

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
};

// Steps 1-5 of the start-up: .env, settings, database check, migration,
// scheduler. A database that cannot be opened or migrated, or an empty
// DB_PATH, ends the process (exit status 2).
void StartUp();

// Runs `count` sessions one after another (0: forever). A session that ends
// with an error is reported as "致命错误：" + its text through `post`.
void SessionLoop(const std::function<base::Error()>& session,
                 const std::function<base::Error(const std::string&)>& post, std::size_t count = 0);

// StartUp, the session loop on its own thread, then the front on this thread.
[[noreturn]] void Run(const Linked& linked);

}  // namespace services
