#include "bot/msg/last_seen.h"

#include <algorithm>

namespace bot::msg {

bool LastSeenTracker::Add(const chat::sign::Signature& signature) {
  if (hasLast_ && signature == last_) return false;
  last_ = signature;
  hasLast_ = true;
  std::lock_guard lock(ringMu_);
  const uint64_t n = seen_.load(std::memory_order_relaxed);
  ring_[n % kWindow] = signature;
  seen_.store(n + 1, std::memory_order_release);
  return true;
}

LastSeenTracker::Update LastSeenTracker::PendingWithWindow(std::vector<chat::sign::Signature>& window) const {
  std::lock_guard lock(ringMu_);
  Update u = Pending();
  window.clear();
  const uint64_t held = std::min<uint64_t>(u.seen, kWindow);
  for (uint64_t k = u.seen - held; k < u.seen; ++k) window.push_back(ring_[k % kWindow]);
  return u;
}

int32_t LastSeenTracker::Unacknowledged() const {
  return static_cast<int32_t>(seen_.load(std::memory_order_relaxed) - reported_.load(std::memory_order_relaxed));
}

LastSeenTracker::Update LastSeenTracker::Pending() const {
  Update u;
  u.seen = seen_.load(std::memory_order_acquire);
  u.Offset = static_cast<int32_t>(u.seen - reported_.load(std::memory_order_relaxed));
  // The window's slots run oldest first; the newest message is in the last.
  const int held = static_cast<int>(std::min<uint64_t>(u.seen, kWindow));
  u.Acknowledged = ((uint32_t{1} << held) - 1) << (kWindow - held);
  return u;
}

void LastSeenTracker::Reported(const Update& u) { reported_.store(u.seen, std::memory_order_relaxed); }

}  // namespace bot::msg
