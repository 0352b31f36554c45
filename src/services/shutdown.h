// The orderly stop on SIGTERM or SIGINT: polling stops and what was handled
// is confirmed to Telegram, the game connection closes, waiting posts get
// the rest of a few seconds to go out, and the process ends with status 0
// after saying how many lines were not delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "services/run.h"
#include "services/tgbot/poller.h"
#include "services/utils/utils.h"

namespace services::shutdown {

// How long the whole stop may take once it is asked for.
inline constexpr std::chrono::seconds kDrainLimit{5};

// What a stop ends, handed to it by the service's start as each part comes
// up; a part not there yet is skipped.
struct Parts {
  std::atomic<GameLink*> game{nullptr};  // its current session is ended
  std::atomic<utils::Poster*> poster{nullptr};
  std::atomic<std::shared_ptr<tgbot::UpdatePoller>> poller;
};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started after it, and starts the thread that waits for them and stops
// `parts`, which must outlive the process. Call it before any other thread
// starts.
void Install(Parts& parts);
// Once a stop has begun, never returns (the process ends within moments):
// called before a new game session, so that none starts during a stop.
void HoldIfStopping();

// The stop sequence without the exit, all within `limit`: stops taking new
// group lines, stops polling and confirms the updates handled (the update
// in hand is finished first), ends the current game session and waits for
// the posts. Returns the relayed lines and answers not delivered.
uint64_t Stop(Parts& parts, std::chrono::milliseconds limit = kDrainLimit);

// A fatal end: writes `line` to the plain log, stops as the orderly stop
// does (saying how many lines were not delivered, if any), and ends the
// process with `status`.
[[noreturn]] void Exit(Parts& parts, int status, std::string_view line);

}  // namespace services::shutdown
