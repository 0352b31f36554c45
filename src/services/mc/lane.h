// The one lane of a game session for everything the bot says: chat lines and
// commands leave in the order they were asked for, each stamped when it
// leaves with a time that never goes back (the server disconnects a player
// whose timestamps do), paced while the server counts them as spam. A line
// the connection cannot take yet (its send queue is full) waits and is tried
// again; nothing accepted is dropped for that. The lane's thread also runs
// the session's own timers (the join gate's waits, the kick run, the arm
// swing), and all of it ends with the session. Nothing on this thread waits
// for the database: the store's lookups have a thread of their own.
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
// How long a line the connection could not take yet waits before it is
// tried again.
inline constexpr std::chrono::milliseconds kFullQueueRetry{20};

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
  // Ends the thread and returns the chat lines accepted and not sent, in
  // order, for whoever can still send them (the next session). Commands
  // still waiting are dropped (and counted in the log): they name players of
  // this session. Timers are forgotten. Safe to call twice.
  std::vector<std::string> Stop();
  // Chat lines an earlier lane accepted and could not send: they leave
  // first, in order, ahead of everything queued here, never refused for the
  // wait.
  void TakeOver(std::vector<std::string> lines);

  // Queues a chat line. Refused with `tooFast` (the caller's kind) when it
  // would wait longer than maxWait, and with kLaneStopped once stopped.
  base::Error Say(std::string line, Clock::duration maxWait, const base::Kind* tooFast = nullptr);
  // Queues a command (no leading slash). A command with a selector argument
  // other than @s is refused (kUnsafeCommand).
  base::Error Command(std::string command);
  // Runs task on the lane's thread after delay (0: as soon as it is free).
  void After(Clock::duration delay, std::function<void()> task);

  // A server's login plugin refuses everything but its own commands until
  // the bot has logged in: until `until` (or Release), lines and commands
  // wait in the lane, and a line's wait counts from `until`. A later Hold
  // moves the end.
  void Hold(Clock::time_point until);
  void Release();
  // A command that carries a secret (the login plugin's password): it
  // leaves before everything waiting, also while the lane is held, is never
  // checked for selectors, and is logged as `shown`.
  base::Error Secret(std::string command, std::string shown);

  // The chat lines that left lately, to recognise their echoes.
  SentLines& Echoes() { return echoes_; }
  size_t Waiting() const;

 private:
  struct Line {
    bool command;
    std::string text;
    std::string shown;  // a secret's text for the log; empty: not secret
  };
  struct Timer {
    Clock::time_point due;
    uint64_t seq;
    std::function<void()> task;
  };
  // What became of a line handed to the sink.
  enum class Sent {
    kSent,
    kFailed,  // refused for good: logged and dropped
    kLater,   // the connection's queue is full: the line waits and is tried again
    kClosed,  // the connection is closed: nothing more leaves this lane
  };
  void loop();
  Sent send(const Line& l);
  base::Error push(Line l, Clock::duration maxWait, const base::Kind* tooFast);

  Sink sink_;
  SentLines echoes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  std::vector<Timer> timers_;  // a heap, earliest first
  uint64_t seq_ = 0;
  SpamBudget budget_;
  bool stop_ = false;
  Clock::time_point heldUntil_{};
  bool closed_ = false;                 // the sink's connection is closed
  Clock::time_point retryAt_{};         // no line leaves before (a full queue)
  int64_t lastMillis_ = 0;  // the lane's thread only
  std::thread thread_;
};

}  // namespace services::mc
