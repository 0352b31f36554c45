#include "services/notify/watchdog.h"

#include <fmt/format.h>

#include "log/log.h"

namespace services::notify {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Stalled(const Progress& p, int64_t now) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto secs = [](int64_t ns) { return std::chrono::duration_cast<seconds>(nanoseconds(ns)).count(); };
  if (p.gameBusySince != 0 && nanoseconds(now - p.gameBusySince) >= kGameStall) {
    return fmt::format("the game loop has been held up for {} s", secs(now - p.gameBusySince));
  }
  if (nanoseconds(now - p.pollReturned) >= kPollStall) {
    return fmt::format("no answer to getUpdates for {} s", secs(now - p.pollReturned));
  }
  return {};
}

std::string StatusLine(const metrics::Counters& c, std::string_view botName) {
  const uint64_t relayed = c.relayedSystem.load() + c.relayedPlayer.load() + c.relayedDisguised.load();
  const int64_t waiting = c.linesWaiting.load();
  const std::time_t since = static_cast<std::time_t>(c.sessionStartUnix.load());
  if (since == 0) return fmt::format("not in game, {} lines relayed, {} waiting", relayed, waiting);
  std::tm tm{};
  localtime_r(&since, &tm);
  return fmt::format("in game as {} since {:02}:{:02}, {} lines relayed, {} waiting", botName, tm.tm_hour, tm.tm_min,
                     relayed, waiting);
}

bool Watchdog::Tick(int64_t now) {
  const std::string stall = Stalled(progress_(), now);
  const std::string status = status_();
  if (stall.empty()) {
    if (stalled_) logging::Print("watchdog: progress again, pinging systemd");
    stalled_ = false;
    if (base::Error e = send_("WATCHDOG=1\nSTATUS=" + status); !e.ok()) logging::Error(e.text());
    return true;
  }
  if (!stalled_) logging::Error("watchdog: " + stall + "; no longer pinging systemd");
  stalled_ = true;
  if (base::Error e = send_("STATUS=held up: " + stall); !e.ok()) logging::Error(e.text());
  return false;
}

}  // namespace services::notify
