// What the bridge has done since the process started: plain atomic counters
// that every module bumps where the work happens. Reading them costs nothing
// when nobody asks; the /metrics endpoint and systemd's STATUS= line read
// them.
#pragma once

#include <atomic>
#include <cstdint>

namespace services::metrics {

struct Counters {
  // Game lines handed to the group stream, by kind.
  std::atomic<uint64_t> relayedSystem{0};
  std::atomic<uint64_t> relayedPlayer{0};
  std::atomic<uint64_t> relayedDisguised{0};

  // sendMessage calls that succeeded, and the relayed lines they carried
  // (merged messages carry several).
  std::atomic<uint64_t> messagesPosted{0};
  std::atomic<uint64_t> linesPosted{0};
  // Requests sent again after a failure, 429 answers among the failures, and
  // relayed lines given up (backlog over its bound, or refused with 400/403).
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> tooManyRequests{0};
  std::atomic<uint64_t> linesDropped{0};
  // What waits in the group streams now.
  std::atomic<int64_t> linesWaiting{0};
  std::atomic<int64_t> bytesWaiting{0};

  // Game sessions that logged in, and when the current one did (Unix
  // seconds; 0 while there is none).
  std::atomic<uint64_t> sessionsStarted{0};
  std::atomic<int64_t> sessionStartUnix{0};

  // Commands handled, by name.
  std::atomic<uint64_t> commandsTalk{0};
  std::atomic<uint64_t> commandsList{0};
  std::atomic<uint64_t> commandsBind{0};
  std::atomic<uint64_t> commandsUnbind{0};

  // Unix seconds of the last getUpdates that succeeded (0: none yet).
  std::atomic<int64_t> lastUpdatesUnix{0};

  // Steady clock (nanoseconds) of the last getUpdates that returned, answer
  // or failure: the watchdog's sign that the poller makes progress.
  std::atomic<int64_t> pollReturnedNanos{0};
};

// The process's counters.
inline Counters counters;

}  // namespace services::metrics
