// Chat lines that a game session accepted and could not send before it
// ended. They wait here for the next session, which sends them first, in
// order, if it starts within kKeep; lines kept longer are let go and the
// group is told how many, as for any line not sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace services::mc {

class Leftover {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::seconds(60);

  // The lines a session left when it ended at `now`, after any kept before.
  void Keep(std::vector<std::string> lines, Clock::time_point now);

  struct Taken {
    std::vector<std::string> lines;  // for the session that starts
    size_t expired = 0;              // let go: kept kKeep or longer
  };
  // For a session that starts at `now`: every line kept, in order, but those
  // kept kKeep or longer, which are only counted.
  Taken Take(Clock::time_point now);
  // Lets go of the lines kept kKeep or longer at `now`: how many.
  size_t Expire(Clock::time_point now);

 private:
  size_t expire(Clock::time_point now);
  std::mutex mu_;
  std::deque<std::pair<Clock::time_point, std::string>> lines_;  // oldest first
};

// "游戏服务器连接中断，有 N 行未发送": the group hears of lines let go.
std::string LeftoverNotice(size_t lines);

}  // namespace services::mc
