// A bounded first-in first-out queue shared by one pushing and one pulling
// task. Push never waits: a full queue refuses the value at once, so a slow
// consumer can never block a producer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace net::queue {

// The interface the queued connection uses; ChannelQueue is its one
// implementation.
template <class T>
class Queue {
 public:
  virtual ~Queue() = default;
  // Appends the value and returns true, or returns false at once when the
  // queue is full or closed.
  virtual bool Push(T value) = 0;
  // Waits for an element. Returns false (leaving out untouched) once the queue
  // is closed and empty.
  virtual bool Pull(T& out) = 0;
  // Marks the queue closed; queued elements can still be pulled.
  virtual void Close() = 0;
};

template <class T>
class ChannelQueue final : public Queue<T> {
 public:
  explicit ChannelQueue(std::size_t capacity) : capacity_(capacity) {}
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;

  bool Push(T value) override {
    {
      std::lock_guard lock(mu_);
      // Pushing after Close is a misuse by the closing side; refusing it keeps
      // a late producer from reviving a queue the consumer already left.
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  bool Pull(T& out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace net::queue
