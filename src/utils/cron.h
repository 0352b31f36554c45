// The job scheduler: interval jobs that run at once when started and then on
// a fixed period, and one-shot timers, all on the scheduler's own timer
// thread. Every job must be short and never block (a ping, a post handed to
// a queue): it delays every other timer while it runs. Work that takes
// longer belongs on a thread of its own, such as a game session's lane.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace utils {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  Scheduler() = default;
  ~Scheduler();  // stops the timer thread once the run under way is done
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job. Registered while running, it starts at once; otherwise it
  // starts when the scheduler starts. Each due time is one period after the
  // previous one; after a late wake-up the job runs once, however many runs
  // it missed. A non-positive interval is refused.
  bool Every(std::chrono::nanoseconds interval, Job job);
  // Runs `job` once, `delay` from now, whether or not the interval jobs have
  // started; the timer thread starts if it is not running yet.
  void After(std::chrono::nanoseconds delay, Job job);
  // Starts the interval jobs (and the timer thread) without blocking;
  // starting twice does nothing.
  void StartAsync();
  bool running() const;
  // Starts the timer thread alone (interval jobs stay idle); an error says
  // why the system refused the thread.
  base::Error Start();

 private:
  struct Entry {
    std::chrono::nanoseconds interval;
    Job job;
    Clock::time_point due;
    bool once = false;
  };
  void loop();
  // With mu_ held: starts the timer thread unless it runs.
  base::Error startThread();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> jobs_;
  bool running_ = false;  // interval jobs run
  bool stop_ = false;
  std::thread timer_;
};

}  // namespace utils
