// The job scheduler: interval jobs that run at once when started and then on
// a fixed period, every run a task of its own on the shared pool (runs may
// overlap), never skipped or merged, and never dropped when the pool is
// busy. A job registered OnTimer runs on the timer thread itself instead.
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
  ~Scheduler();  // stops the timer thread; runs already started go on
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Where a run of an interval job happens.
  enum class RunOn {
    kPool,   // a task of its own on the shared pool
    kTimer,  // the timer thread itself: for a few microseconds of work that
             // must not wait for a free worker (the watchdog's ping); it
             // delays every other timer while it runs, and runs once after
             // a late wake-up however many runs it missed
  };
  // Adds a job. Registered while running, it starts at once; otherwise it
  // starts when the scheduler starts. A non-positive interval is refused.
  bool Every(std::chrono::nanoseconds interval, Job job, RunOn on = RunOn::kPool);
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
    RunOn on = RunOn::kPool;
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

// Creates the shared scheduler and starts its timer thread (interval jobs
// stay idle); an error says why the thread could not start. Time zone UTC:
// an interval does not depend on it.
base::Error InitScheduler();
// Adds `job` to the shared scheduler with a period of one minute and starts
// the scheduler without blocking. A failure to register is ignored.
void CronStart(std::function<void()> job);
// Adds `job` to the shared scheduler with the given period and starts the
// scheduler without blocking; false for a non-positive period.
bool Every(std::chrono::nanoseconds interval, std::function<void()> job);
// The same with each run on the shared scheduler's timer thread (see
// Scheduler::RunOn::kTimer): the job must be short and never block.
bool EveryOnTimer(std::chrono::nanoseconds interval, std::function<void()> job);
// Runs `job` once on the shared scheduler, `delay` from now: the join gate's
// waits, the respawn delay and other delayed work are timers, not sleeping
// threads.
void After(std::chrono::nanoseconds delay, std::function<void()> job);

}  // namespace utils
