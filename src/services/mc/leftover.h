// Chat lines that a game session accepted and could not send before it
// ended. They wait here for the next session, which sends them first, in
// order, if it starts within the keep time (60 s); lines kept longer are let
// go and the group is told how many, as for any line not sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace utils {
class Scheduler;
}

namespace services::mc {

class Leftover : public std::enable_shared_from_this<Leftover> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::seconds(60);
  // Told how many lines were let go (the game server tells the group
  // LeftoverNotice).
  using Tell = std::function<void(size_t lost)>;

  // Held by a shared_ptr: the timer that lets lines go holds it weakly. The
  // timers run on `timers`, which outlives this object.
  static std::shared_ptr<Leftover> New(Tell tell, ::utils::Scheduler& timers, Clock::duration keep = kKeep);

  // The lines a session left when it ended at `now`, after any kept before.
  // Those no session takes within the keep time are let go by a timer, and
  // told.
  void Keep(std::vector<std::string> lines, Clock::time_point now = Clock::now());

  struct Taken {
    std::vector<std::string> lines;  // for the session that starts
    size_t expired = 0;              // let go (and told): kept too long
  };
  // For a session that starts at `now`: every line kept, in order, but those
  // kept the keep time or longer, which are let go and told.
  Taken Take(Clock::time_point now = Clock::now());
  // Lets go of the lines kept the keep time or longer at `now` and tells
  // how many, if any; returns how many.
  size_t Expire(Clock::time_point now = Clock::now());

 private:
  Leftover(Tell tell, ::utils::Scheduler& timers, Clock::duration keep)
      : tell_(std::move(tell)), timers_(timers), keep_(keep) {}
  size_t expire(Clock::time_point now);
  void tell(size_t lost) const;

  const Tell tell_;
  ::utils::Scheduler& timers_;
  const Clock::duration keep_;
  std::mutex mu_;
  std::deque<std::pair<Clock::time_point, std::string>> lines_;  // oldest first
};

// "游戏服务器连接中断，有 N 行未发送": the group hears of lines let go.
std::string LeftoverNotice(size_t lines);

}  // namespace services::mc
