// Short tasks: queued on the process's small fixed pool, in the calling
// thread's order (see pool.h). Nothing here starts a thread per task.
#pragma once

#include <cstdio>
#include <utility>

#include "base/pool.h"

namespace base {

// goOn queues a task on a given lane, go on the caller's own lane; both start
// the shared pool on first use. A task the pool refuses (a burst beyond its
// bound, or no thread could be started) is dropped with a line on stderr
// rather than growing the process.
inline bool goOn(std::uint64_t lane, Pool::Task task) {
  Pool& pool = Tasks();
  if (pool.Workers() == 0) {
    if (Error e = pool.Start(); !e.ok()) std::fprintf(stderr, "tasks: %s\n", e.text().c_str());
  }
  if (pool.Submit(std::move(task), lane)) return true;
  std::fprintf(stderr, "tasks: a task was dropped: the task queue is full or has no worker\n");
  return false;
}

template <class F>
bool go(F&& f) {
  return goOn(Pool::CallerLane(), Pool::Task(std::forward<F>(f)));
}

}  // namespace base
