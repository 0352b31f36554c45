// The bot's own chat lines coming back from the server.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace services::mc {

// The chat lines the bot sent in the last 10 seconds. A relayed line whose
// plain text ends with one of them is that line's echo (the ordinary chat
// format, or a chat plugin's "[rank] bot » ann: hi"); each line stands for
// one echo. Runs of blanks count as one, since servers collapse them.
class SentLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::seconds(10);

  void Add(std::string_view line, Clock::time_point now = Clock::now());
  // True when `clear` is the echo of a kept line, which is then forgotten.
  bool TakeEcho(std::string_view clear, Clock::time_point now = Clock::now());

 private:
  void expire(Clock::time_point now);
  std::mutex mu_;
  std::deque<std::pair<Clock::time_point, std::string>> lines_;
};

}  // namespace services::mc
