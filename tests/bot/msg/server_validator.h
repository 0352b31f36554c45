// The server's side of the last-seen rules, as the game keeps them, for
// checking what the chat manager reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace msgtest {

// 20 tracked slots past what the player acknowledged, then every signed
// message sent since. Each call is false where the game disconnects.
class ServerValidator {
 public:
  ServerValidator() : tracked_(20, std::nullopt) {}
  void sent() { tracked_.push_back(Entry{true}); }
  size_t count() const { return tracked_.size(); }
  bool offset(int n) {
    if (n < 0 || static_cast<size_t>(n) > tracked_.size() - 20) return false;
    tracked_.erase(tracked_.begin(), tracked_.begin() + n);
    return true;
  }
  bool update(int n, uint32_t bits) {
    if (!offset(n) || bits >> 20) return false;
    for (int i = 0; i < 20; ++i) {
      auto& e = tracked_[static_cast<size_t>(i)];
      if (bits >> i & 1) {
        if (!e) return false;
        e->pending = false;
      } else {
        if (e && !e->pending) return false;
        e.reset();
      }
    }
    return true;
  }

 private:
  struct Entry {
    bool pending;
  };
  std::deque<std::optional<Entry>> tracked_;
};

}  // namespace msgtest
