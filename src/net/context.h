// A small cancellation and deadline signal for dialing: Background() is never
// done; WithCancel and WithDeadline make contexts that end when cancelled or
// when the deadline passes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace net {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  static Context Background();
  static Context WithCancel();
  static Context WithDeadline(Clock::time_point deadline);
  static Context WithTimeout(Clock::duration d) { return WithDeadline(Clock::now() + d); }

  // Ends the context; safe from any task, any number of times.
  void Cancel() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled", "context deadline exceeded", or empty while not done.
  base::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // A descriptor that becomes readable on Cancel, for poll(); -1 for a
  // context that cannot be cancelled.
  int WakeFd() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

base::Error contextCanceled();
base::Error contextDeadlineExceeded();

}  // namespace net
