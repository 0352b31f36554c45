// The one lane of a game session for everything the bot says: chat lines and
// commands leave in the order they were asked for, each stamped when it
// leaves with a time that never goes back (the server disconnects a player
// whose timestamps do), paced while the server counts them as spam. The
// lane's thread also runs the session's own timers (the join gate's waits,
// the kick run, the arm swing), so none of that waits for a free worker of
// the shared pool, and all of it ends with the session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "services/mc/echo.h"

namespace services::mc {

inline constexpr base::Kind kLaneStopped{"the game session has ended"};
inline constexpr base::Kind kUnsafeCommand{"unsafe command"};

// What a server counts against a player who is not an operator: +20 for
// every chat line or command, -1 every tick, a kick above 200. The estimate
// assumes a slow server (about 13 ticks a second) and stops at 170, so a
// burst of 8 lines leaves at once and then about one line every 1.5 s.
class SpamBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCost = 20;
  static constexpr double kCeiling = 170;
  static constexpr double kDecayPerSecond = 13;

  // When the line after `ahead` waiting lines may leave (now or later).
  Clock::time_point When(Clock::time_point now, size_t ahead) const;
  // A line left at `now`.
  void Spend(Clock::time_point now);
  double Count(Clock::time_point now) const;

 private:
  double count_ = 0;
  Clock::time_point at_{};
};

// True when a word after the command's name starts with '@' and is not "@s"
// (the player an "execute as" names): the server would read it as a
// selector. A quoted argument ("...", with \" and \\ escapes) is one word,
// whatever it holds: the server reads it as a string.
bool hasSelectorArgument(std::string_view command);

class Lane {
 public:
  using Clock = std::chrono::steady_clock;
  // A line the connection's send queue refused as full is tried again this
  // much later, ahead of the lines after it: nothing is lost to a burst.
  static constexpr Clock::duration kRetryWait = std::chrono::milliseconds(5);
  // Where lines leave, with the timestamp the lane gives them. An error of
  // kind bot::kQueueFull asks for the line to be tried again.
  struct Sink {
    std::function<base::Error(std::string_view text, int64_t millis)> chat;
    std::function<base::Error(std::string_view command, int64_t millis)> command;
    // True while the server counts the bot's lines as spam (not an operator).
    std::function<bool()> paced = [] { return true; };
    // Milliseconds since the epoch.
    std::function<int64_t()> wallMillis = systemMillis;
  };
  static int64_t systemMillis();

  explicit Lane(Sink sink);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Starts the lane's thread; an error says why the system refused it.
  base::Error Start();
  // Ends the thread; lines still waiting are dropped (and counted in the
  // log), timers are forgotten. Safe to call twice.
  void Stop();

  // Queues a chat line. Refused with `tooFast` (the caller's kind) when it
  // would wait longer than maxWait, and with kLaneStopped once stopped.
  base::Error Say(std::string line, Clock::duration maxWait, const base::Kind* tooFast = nullptr);
  // Queues a command (no leading slash). A command with a selector argument
  // other than @s is refused (kUnsafeCommand).
  base::Error Command(std::string command);
  // Runs task on the lane's thread after delay (0: as soon as it is free).
  void After(Clock::duration delay, std::function<void()> task);

  // The chat lines that left lately, to recognise their echoes.
  SentLines& Echoes() { return echoes_; }
  size_t Waiting() const;

 private:
  struct Line {
    bool command;
    std::string text;
  };
  struct Timer {
    Clock::time_point due;
    uint64_t seq;
    std::function<void()> task;
  };
  void loop();
  // False when the line is to be tried again (the send queue was full).
  bool send(const Line& l);
  base::Error push(Line l, Clock::duration maxWait, const base::Kind* tooFast);

  Sink sink_;
  SentLines echoes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  std::vector<Timer> timers_;  // a heap, earliest first
  uint64_t seq_ = 0;
  SpamBudget budget_;
  Clock::time_point retryAt_{};  // no line leaves before
  bool stop_ = false;
  int64_t lastMillis_ = 0;  // the lane's thread only
  std::thread thread_;
};

}  // namespace services::mc
