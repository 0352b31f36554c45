#include "services/mc/lane.h"

#include <algorithm>
#include <system_error>

#include "base/thread_name.h"
#include "bot/conn.h"
#include "log/log.h"

namespace services::mc {

double SpamBudget::Count(Clock::time_point now) const {
  const double decayed = std::chrono::duration<double>(now - at_).count() * kDecayPerSecond;
  return std::max(0.0, count_ - std::max(0.0, decayed));
}

SpamBudget::Clock::time_point SpamBudget::When(Clock::time_point now, size_t ahead) const {
  const double over = Count(now) + kCost * static_cast<double>(ahead + 1) - kCeiling;
  if (over <= 0) return now;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(over / kDecayPerSecond));
}

void SpamBudget::Spend(Clock::time_point now) {
  count_ = Count(now) + kCost;
  at_ = now;
}

bool hasSelectorArgument(std::string_view command) {
  size_t i = command.find(' ');
  while (i != std::string_view::npos && i < command.size()) {
    if (command[i] == ' ') {
      ++i;
      continue;
    }
    if (command[i] == '"') {
      // A quoted string ends at the first quote that is not escaped.
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '\\') ++i;
      }
      if (i < command.size()) ++i;
      continue;
    }
    const size_t end = std::min(command.find(' ', i), command.size());
    const std::string_view word = command.substr(i, end - i);
    if (word.front() == '@' && word != "@s") return true;
    i = end;
  }
  return false;
}

int64_t Lane::systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Lane::Lane(Sink sink) : sink_(std::move(sink)) {}

Lane::~Lane() { Stop(); }

base::Error Lane::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_) return {};
  try {
    thread_ = std::thread([this] {
      base::nameThread("lane");
      loop();
    });
  } catch (const std::system_error& e) {
    return base::Error(std::string("cannot start the chat lane's thread: ") + e.what());
  }
  return {};
}

std::vector<std::string> Lane::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Taken once the thread is done: a line it was sending when the stop came
  // may come back to the queue (the connection closed under it).
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::deque<Line> left;
  std::vector<Timer> timers;
  {
    std::lock_guard lock(mu_);
    left.swap(lines_);
    timers.swap(timers_);
  }
  std::vector<std::string> unsent;
  size_t commands = 0;
  for (Line& l : left) {
    if (l.command) {
      ++commands;
    } else {
      unsent.push_back(std::move(l.text));
    }
  }
  if (commands > 0) logging::Errorf("the game session ended: {} commands were not sent", commands);
  return unsent;
}

void Lane::TakeOver(std::vector<std::string> lines) {
  {
    // Kept even by a stopped lane: its next Stop hands them on again.
    std::lock_guard lock(mu_);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) lines_.push_front(Line{false, std::move(*it), {}});
  }
  cv_.notify_all();
}

size_t Lane::Waiting() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

base::Error Lane::push(Line l, Clock::duration maxWait, const base::Kind* tooFast) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return base::Error("the game session has ended", &kLaneStopped);
    if (sink_.paced() || heldUntil_ > Clock::now()) {
      const auto now = Clock::now();
      const auto from = std::max(now, heldUntil_);
      const auto leaves = sink_.paced() ? budget_.When(from, lines_.size()) : from;
      if (leaves - now > maxWait) {
        return base::Error("the chat line would wait too long to be sent", tooFast);
      }
    }
    lines_.push_back(std::move(l));
  }
  cv_.notify_all();
  return {};
}

base::Error Lane::Say(std::string line, Clock::duration maxWait, const base::Kind* tooFast) {
  return push(Line{false, std::move(line), {}}, maxWait, tooFast);
}

base::Error Lane::Command(std::string command) {
  if (hasSelectorArgument(command)) {
    logging::WithField("command", command).Error("refused a command with a selector argument");
    return base::Error("a command argument is a selector", &kUnsafeCommand);
  }
  return push(Line{true, std::move(command), {}}, Clock::duration::max(), nullptr);
}

void Lane::After(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    timers_.push_back(Timer{Clock::now() + delay, ++seq_, std::move(task)});
    std::push_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    });
  }
  cv_.notify_all();
}

void Lane::Hold(Clock::time_point until) {
  {
    std::lock_guard lock(mu_);
    heldUntil_ = until;
  }
  cv_.notify_all();
}

void Lane::Release() { Hold(Clock::time_point{}); }

base::Error Lane::Secret(std::string command, std::string shown) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return base::Error("the game session has ended", &kLaneStopped);
    auto after = std::find_if(lines_.begin(), lines_.end(), [](const Line& l) { return l.shown.empty(); });
    lines_.insert(after, Line{true, std::move(command), std::move(shown)});
  }
  cv_.notify_all();
  return {};
}

Lane::Sent Lane::send(const Line& l) {
  // Never earlier than the line before: the server refuses time going back.
  const int64_t millis = std::max(sink_.wallMillis(), lastMillis_);
  // Remembered before it leaves: the echo may come back at once.
  if (!l.command) echoes_.Add(l.text);
  base::Error err = l.command ? sink_.command(l.text, millis) : sink_.chat(l.text, millis);
  if (err.ok()) {
    lastMillis_ = millis;
    return Sent::kSent;
  }
  if (!l.command) echoes_.TakeEcho(l.text);
  if (err.is(bot::kQueueFull)) return Sent::kLater;
  if (err.is(bot::kConnClosed)) return Sent::kClosed;
  if (l.command) {
    logging::WithField("command", l.shown.empty() ? l.text : l.shown).Error("send command error: " + err.text());
  } else {
    logging::Error("send msg error: " + err.text());
  }
  return Sent::kFailed;
}

void Lane::loop() {
  auto later = [](const Timer& a, const Timer& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; };
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto now = Clock::now();
    if (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), later);
      std::function<void()> task = std::move(timers_.back().task);
      timers_.pop_back();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    auto wake = timers_.empty() ? Clock::time_point::max() : timers_.front().due;
    // While held only a secret (the login plugin's answer) leaves.
    const bool held = heldUntil_ > now && !lines_.empty() && lines_.front().shown.empty();
    if (held) wake = std::min(wake, heldUntil_);
    if (!lines_.empty() && !held && !closed_) {
      const auto at = std::max(sink_.paced() ? budget_.When(now, 0) : now, retryAt_);
      if (at <= now) {
        Line l = std::move(lines_.front());
        lines_.pop_front();
        lock.unlock();
        const Sent sent = send(l);
        lock.lock();
        switch (sent) {
          case Sent::kSent:
            // The server counts operators' lines too; it only does not kick them.
            budget_.Spend(now);
            break;
          case Sent::kFailed:
            break;
          case Sent::kLater:
            lines_.push_front(std::move(l));
            retryAt_ = Clock::now() + kFullQueueRetry;
            break;
          case Sent::kClosed:
            // Kept for Stop, which hands the chat lines on.
            lines_.push_front(std::move(l));
            closed_ = true;
            break;
        }
        continue;
      }
      wake = std::min(wake, at);
    }
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
}

}  // namespace services::mc
