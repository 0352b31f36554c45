// A small fixed set of worker threads for short tasks. Every task belongs to
// a lane: the tasks of one lane run one after another in the order they were
// handed over, tasks of different lanes run side by side on the free
// workers. By default a task's lane is the thread that hands it over, so
// whatever one thread queues (the chat lines of the Telegram front, the join
// checks of the game loop) keeps its order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace base {

class Pool {
 public:
  using Task = std::function<void()>;
  // Tasks waiting beyond this many are refused, unless the caller says they
  // must not be lost (WhenFull::kQueue).
  static constexpr std::size_t kMaxWaiting = 1 << 16;

  // `name` names the worker threads ("name-0", ...); nothing starts yet.
  Pool(std::string name, std::size_t workers);
  // Lets the running tasks finish, drops the waiting ones, joins the workers.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts the workers; an error says why the system refused a thread (the
  // workers already started keep running). Starting twice does nothing.
  Error Start();
  // What Submit does with a task that finds kMaxWaiting tasks waiting, or
  // no worker started yet.
  enum class WhenFull {
    kRefuse,  // refuse it (Submit returns false)
    kQueue,   // queue it anyway: work that must not be lost, such as what
              // the game needs done, whose sources bound it themselves
  };
  // Queues a task on `lane`; false when the pool is stopping, or (kRefuse)
  // has no worker or kMaxWaiting tasks wait already. A task queued before
  // any worker runs once Start succeeds.
  bool Submit(Task task, std::uint64_t lane, WhenFull whenFull = WhenFull::kRefuse);
  // Queues a task on the calling thread's lane.
  bool Submit(Task task) { return Submit(std::move(task), CallerLane()); }

  std::size_t Workers() const;
  std::size_t Waiting() const;

  // A lane no one else uses.
  static std::uint64_t NewLane();
  // The calling thread's own lane.
  static std::uint64_t CallerLane();
  // Gives the calling thread a fresh lane: what it queues from now on no
  // longer waits behind a long task it queued before.
  static void RenewCallerLane();

 private:
  struct Lane {
    std::deque<Task> tasks;
    bool running = false;
  };
  void work();

  const std::string name_;
  const std::size_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, Lane> lanes_;
  std::deque<std::uint64_t> ready_;  // lanes with a task and none running
  std::size_t waiting_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The process's pool of short tasks (four workers "task-N"), started on first
// use. The service starts it early (StartTasks) so that a refused thread is
// reported at start-up.
Pool& Tasks();
Error StartTasks();

}  // namespace base
