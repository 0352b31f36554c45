// Short-lived tasks: a detached thread per task.
#pragma once

#include <thread>
#include <utility>

namespace base {

template <class F>
void go(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

}  // namespace base
