// The blocking work of one game session, on a thread of its own: the binding
// store's lookups (a database that is locked, whose busy wait lasts up to
// 5 s, holds up the join gate's and the kick run's decisions, never the
// lane's chat lines) and the account's renewals (requests to its services,
// never on the timers' thread). Each lookup hands its decision back to the
// lane. Stopping never waits for a
// job under way: it finishes on its own thread, and its decision finds the
// lane stopped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace utils::database {
class DB;
}

namespace services::mc {

class Lookups {
 public:
  using Job = std::function<void(::utils::database::DB& store)>;
  // The thread and each job under way hold `store` until they end.
  explicit Lookups(std::shared_ptr<::utils::database::DB> store);
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Starts the thread; an error says why the system refused it.
  base::Error Start();
  // Queues a job, run after those queued before; false once stopped.
  bool Run(Job job);
  // Drops the jobs not started and lets the thread end after the one under
  // way, without waiting for it. Safe to call twice.
  void Stop();

 private:
  // Shared with the thread, which may outlive this object.
  struct State {
    explicit State(std::shared_ptr<::utils::database::DB> s) : store(std::move(s)) {}
    const std::shared_ptr<::utils::database::DB> store;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stop = false;
  };
  static void loop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace services::mc
