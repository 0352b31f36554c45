// Short tasks: queued on the process's small fixed pool, in the calling
// thread's order (see pool.h). Nothing here starts a thread per task.
#pragma once

#include <cstdio>
#include <utility>

#include "base/pool.h"

namespace base {

// goOn queues a task on a given lane, go on the caller's own lane; both start
// the shared pool on first use. What goes through here is work the game
// needs done (the join gate, tell, kick, respawn, the scheduler's timers), so
// a burst never drops it: it waits beyond the pool's bound instead. Only a
// pool that is stopping refuses it.
inline bool goOn(std::uint64_t lane, Pool::Task task) {
  Pool& pool = Tasks();
  if (pool.Workers() == 0) {
    // Queued all the same: it runs once a later start succeeds.
    if (Error e = pool.Start(); !e.ok()) std::fprintf(stderr, "tasks: %s\n", e.text().c_str());
  }
  if (pool.Submit(std::move(task), lane, Pool::WhenFull::kQueue)) return true;
  std::fprintf(stderr, "tasks: a task was dropped: the task pool is stopping\n");
  return false;
}

template <class F>
bool go(F&& f) {
  return goOn(Pool::CallerLane(), Pool::Task(std::forward<F>(f)));
}

}  // namespace base
