/*
 * Keeps cancellation and deadline in a State that copies of a Context share, so Cancel on one copy
 * is seen through the others. Only Cancel signals the wake descriptor; a passed deadline shows up
 * when Err compares the clock, so a poller must bring its own time-out.
 */
#include "net/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

namespace net {

struct Context::State {
  std::atomic<bool> canceled{false};
  std::optional<Clock::time_point> deadline;
  int fd = -1;
  ~State() {
    if (fd >= 0) close(fd);
  }
};

base::Error contextCanceled() {
  static const base::Error e("context canceled");
  return e;
}

base::Error contextDeadlineExceeded() {
  static const base::Error e("context deadline exceeded");
  return e;
}

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() {
  auto s = std::make_shared<State>();
  s->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) {
  Context c = WithCancel();
  c.s_->deadline = deadline;
  return c;
}

void Context::Cancel() const {
  // The flag is set before the write, so a poller woken by the descriptor finds Err already set.
  if (!s_ || s_->canceled.exchange(true)) return;
  if (s_->fd >= 0) {
    uint64_t one = 1;
    (void)!write(s_->fd, &one, sizeof one);
  }
}

bool Context::Done() const { return !Err().ok(); }

base::Error Context::Err() const {
  if (!s_) return {};
  // Cancellation is reported ahead of a passed deadline.
  if (s_->canceled.load()) return contextCanceled();
  if (s_->deadline && Clock::now() >= *s_->deadline) return contextDeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

int Context::WakeFd() const { return s_ ? s_->fd : -1; }

}  // namespace net
