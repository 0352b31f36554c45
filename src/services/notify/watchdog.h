// The health systemd watches: WATCHDOG=1 goes out only while the game loop
// and the Telegram update poller both make progress, and a one-line STATUS=
// says how the bridge is doing.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "services/metrics/counters.h"

namespace services::notify {

// The handlers of one packet running this long hold the game loop up.
inline constexpr std::chrono::seconds kGameStall{30};
// A getUpdates long poll lasts up to 60 s, plus the transfer's margins; no
// answer for this long holds the poller (or the front behind it) up.
inline constexpr std::chrono::seconds kPollStall{90};

// Progress stamps, steady clock in nanoseconds.
struct Progress {
  int64_t gameBusySince = 0;  // 0: the game loop waits for a packet
  int64_t pollReturned = 0;   // when the last getUpdates returned
};

// Empty while both make progress at `now`; otherwise what is held up.
std::string Stalled(const Progress& p, int64_t now);

// "in game as craftgram since 12:01, 4312 lines relayed, 0 waiting", or
// "not in game, ..." between sessions; the time in the local zone.
std::string StatusLine(const metrics::Counters& c, std::string_view botName);

// One watchdog tick: WATCHDOG=1 with the status while nothing is held up,
// otherwise the status alone (so that systemd's timer runs out).
class Watchdog {
 public:
  using Sender = std::function<base::Error(std::string_view)>;
  Watchdog(std::function<Progress()> progress, std::function<std::string()> status, Sender send)
      : progress_(std::move(progress)), status_(std::move(status)), send_(std::move(send)) {}
  // True when it pinged.
  bool Tick(int64_t now);

 private:
  std::function<Progress()> progress_;
  std::function<std::string()> status_;
  Sender send_;
  bool stalled_ = false;  // to log a stall once, not every tick
};

int64_t SteadyNanos();

}  // namespace services::notify
