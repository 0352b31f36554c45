#include "services/mc/leftover.h"

#include "log/log.h"
#include "utils/cron.h"

namespace services::mc {

std::shared_ptr<Leftover> Leftover::New(Tell tell, ::utils::Scheduler& timers, Clock::duration keep) {
  return std::shared_ptr<Leftover>(new Leftover(std::move(tell), timers, keep));
}

void Leftover::Keep(std::vector<std::string> lines, Clock::time_point now) {
  if (lines.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (std::string& l : lines) lines_.emplace_back(now, std::move(l));
  }
  // Due when these lines have waited their time; a session that took them
  // first leaves the timer nothing to do.
  timers_.After(now + keep_ - Clock::now(), [weak = weak_from_this()] {
    if (std::shared_ptr<Leftover> self = weak.lock()) self->Expire();
  });
}

size_t Leftover::expire(Clock::time_point now) {
  size_t n = 0;
  for (; !lines_.empty() && now - lines_.front().first >= keep_; ++n) lines_.pop_front();
  return n;
}

void Leftover::tell(size_t lost) const {
  if (lost == 0) return;
  logging::Errorf("{} chat lines were not sent: no game session took them in time", lost);
  if (tell_) tell_(lost);
}

Leftover::Taken Leftover::Take(Clock::time_point now) {
  Taken t;
  {
    std::lock_guard lock(mu_);
    t.expired = expire(now);
    t.lines.reserve(lines_.size());
    for (auto& [at, line] : lines_) t.lines.push_back(std::move(line));
    lines_.clear();
  }
  tell(t.expired);
  return t;
}

size_t Leftover::Expire(Clock::time_point now) {
  size_t lost = 0;
  {
    std::lock_guard lock(mu_);
    lost = expire(now);
  }
  tell(lost);
  return lost;
}

std::string LeftoverNotice(size_t lines) { return "游戏服务器连接中断，有 " + std::to_string(lines) + " 行未发送"; }

}  // namespace services::mc
