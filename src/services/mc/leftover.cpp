#include "services/mc/leftover.h"

namespace services::mc {

void Leftover::Keep(std::vector<std::string> lines, Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (std::string& l : lines) lines_.emplace_back(now, std::move(l));
}

size_t Leftover::expire(Clock::time_point now) {
  size_t n = 0;
  for (; !lines_.empty() && now - lines_.front().first >= kKeep; ++n) lines_.pop_front();
  return n;
}

Leftover::Taken Leftover::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Taken t;
  t.expired = expire(now);
  t.lines.reserve(lines_.size());
  for (auto& [at, line] : lines_) t.lines.push_back(std::move(line));
  lines_.clear();
  return t;
}

size_t Leftover::Expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return expire(now);
}

std::string LeftoverNotice(size_t lines) { return "游戏服务器连接中断，有 " + std::to_string(lines) + " 行未发送"; }

}  // namespace services::mc
