// The orderly stop on SIGTERM or SIGINT: polling stops, the game connection
// closes, waiting posts get a few seconds to go out, and the process ends
// with status 0 after saying how many lines were not delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "services/run.h"

namespace services::shutdown {

// How long waiting posts may still take once a stop is asked for.
inline constexpr std::chrono::seconds kDrainLimit{5};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started after it, and starts the thread that waits for them. Call it
// before any other thread starts. Returns `linked` with its session guarded
// so that no new game session starts once a stop has begun.
Linked Install(const Linked& linked);

// The stop sequence without the exit: stops polling, stops taking new
// posts, ends the current game session (endSession, when given) and waits
// up to `limit` for the posts. Returns the relayed lines and answers not
// delivered.
uint64_t Stop(const std::function<void()>& endSession, std::chrono::milliseconds limit = kDrainLimit);

// A fatal end: writes `line` to the plain log, gives waiting posts up to
// kDrainLimit as the orderly stop does (saying how many were not delivered,
// if any), and ends the process with `status`.
[[noreturn]] void Exit(int status, std::string_view line);

}  // namespace services::shutdown
