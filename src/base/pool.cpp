#include "base/pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/thread_name.h"

namespace base {

Pool::Pool(std::string name, std::size_t workers) : name_(std::move(name)), size_(workers) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

Error Pool::Start() {
  std::lock_guard lock(mu_);
  while (workers_.size() < size_) {
    const std::string thread = name_ + "-" + std::to_string(workers_.size());
    try {
      workers_.emplace_back([this, thread] {
        nameThread(thread.c_str());
        work();
      });
    } catch (const std::system_error& e) {
      return Error("cannot start thread " + thread + ": " + e.what());
    }
  }
  return {};
}

bool Pool::Submit(Task task, std::uint64_t lane, WhenFull whenFull) {
  if (!task) return false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    if (whenFull == WhenFull::kRefuse && (workers_.empty() || waiting_ >= kMaxWaiting)) return false;
    Lane& l = lanes_[lane];
    l.tasks.push_back(std::move(task));
    ++waiting_;
    if (l.running || l.tasks.size() > 1) return true;  // already on its way
    ready_.push_back(lane);
  }
  cv_.notify_one();
  return true;
}

void Pool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
    if (stop_) return;
    const std::uint64_t id = ready_.front();
    ready_.pop_front();
    Lane& lane = lanes_[id];
    Task task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    --waiting_;
    lane.running = true;
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the lane moves on
    lock.lock();
    Lane& after = lanes_[id];  // the map may have rehashed meanwhile
    after.running = false;
    if (after.tasks.empty()) {
      lanes_.erase(id);
    } else {
      ready_.push_back(id);
      cv_.notify_one();
    }
  }
}

std::size_t Pool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::uint64_t Pool::NewLane() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {
thread_local std::uint64_t callerLane = 0;
}

std::uint64_t Pool::CallerLane() {
  if (callerLane == 0) callerLane = NewLane();
  return callerLane;
}

void Pool::RenewCallerLane() { callerLane = NewLane(); }

namespace {
constexpr std::size_t kTaskWorkers = 4;
}

Pool& Tasks() {
  // Never destroyed: detached work may still be queued at exit.
  static Pool* pool = new Pool("task", kTaskWorkers);
  return *pool;
}

Error StartTasks() { return Tasks().Start(); }

}  // namespace base
