#include "services/mc/lookups.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace services::mc {

Lookups::Lookups(std::shared_ptr<::utils::database::DB> store)
    : state_(std::make_shared<State>(std::move(store))) {
  if (state_->store) return;
  std::fputs("services::mc::Lookups: made without a store\n", stderr);
  std::abort();
}

Lookups::~Lookups() { Stop(); }

base::Error Lookups::Start() {
  std::lock_guard lock(state_->mu);
  if (started_ || state_->stop) return {};
  try {
    std::thread([state = state_] {
      base::nameThread("lookups");
      loop(state);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(std::string("cannot start the store lookups' thread: ") + e.what());
  }
  started_ = true;
  return {};
}

bool Lookups::Run(Job job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

void Lookups::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
  // The dropped jobs are destroyed here, outside the lock.
}

void Lookups::loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (true) {
    state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
    if (state->stop) return;
    Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job(*state->store);
    job = nullptr;
    lock.lock();
  }
}

}  // namespace services::mc
