#include "utils/cron.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/thread_name.h"

namespace utils {

Scheduler::~Scheduler() {
  {
    // Setting the flag under the mutex keeps the timer thread from missing it between testing its
    // wake condition and going to sleep. The join has to come before the members are destroyed,
    // since loop() uses them.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool Scheduler::Every(std::chrono::nanoseconds interval, Job job) {
  if (interval <= std::chrono::nanoseconds::zero() || !job) return false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::make_shared<Entry>(Entry{interval, std::move(job), Clock::now()}));
  }
  cv_.notify_all();
  return true;
}

void Scheduler::After(std::chrono::nanoseconds delay, Job job) {
  if (!job) return;
  {
    std::lock_guard lock(mu_);
    auto e = std::make_shared<Entry>(Entry{std::chrono::nanoseconds::zero(), std::move(job), Clock::now() + delay});
    e->once = true;
    jobs_.push_back(std::move(e));
    // The new thread blocks on mu_ in loop() until this scope ends. If it cannot start, the entry
    // stays in the list and runs after a later start that succeeds.
    if (base::Error err = startThread(); !err.ok()) std::fprintf(stderr, "cron: %s\n", err.text().c_str());
  }
  cv_.notify_all();
}

base::Error Scheduler::startThread() {
  // timer_ stays joinable until the destructor joins it, so at most one thread is created; after a
  // failed attempt it is still empty and the next call tries again.
  if (timer_.joinable()) return {};
  try {
    timer_ = std::thread([this] {
      base::nameThread("cron");
      loop();
    });
  } catch (const std::system_error& e) {
    return base::Error(std::string("cannot start the scheduler's thread: ") + e.what());
  }
  return {};
}

base::Error Scheduler::Start() {
  std::lock_guard lock(mu_);
  return startThread();
}

void Scheduler::StartAsync() {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    // Jobs registered before the start begin now.
    auto now = Clock::now();
    // Without this reset, a one-minute job registered ten minutes before the start would run
    // eleven times at once, because loop() catches up on missed periods. One-shot entries keep
    // their due time, which counts from registration.
    for (auto& e : jobs_) {
      if (!e->once) e->due = now;
    }
    if (base::Error err = startThread(); !err.ok()) std::fprintf(stderr, "cron: %s\n", err.text().c_str());
  }
  cv_.notify_all();
}

bool Scheduler::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  std::vector<Job> here;  // runs due on this thread
  while (!stop_) {
    if (!here.empty()) {
      lock.unlock();
      for (Job& j : here) j();
      here.clear();
      lock.lock();
      if (stop_) return;
    }
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto& e = *it;
      if (e->once) {
        if (e->due <= now) {
          here.push_back(std::move(e->job));
          it = jobs_.erase(it);
          continue;
        }
      } else if (running_) {
        // Each due time is one period after the previous one, so the runs
        // keep their phase; after a late wake-up the job runs once however
        // many runs it missed: a ping says how things are now.
        if (e->due <= now) here.push_back(e->job);
        while (e->due <= now) e->due += e->interval;
      } else {
        ++it;
        continue;
      }
      next = std::min(next, e->due);
      ++it;
    }
    auto wake = [&] {
      if (stop_) return true;
      return std::any_of(jobs_.begin(), jobs_.end(),
                         // A job added meanwhile that is due before `next`
                         // needs a new deadline.
                         [&](const auto& e) {
                           return (e->once || running_) && (e->due <= Clock::now() || e->due < next);
                         });
    };
    if (!here.empty()) continue;
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, wake);
    } else {
      cv_.wait_until(lock, next, wake);
    }
  }
}

}  // namespace utils
