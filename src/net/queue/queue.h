// A bounded first-in first-out queue shared by one pushing and one pulling
// task. Push never waits: a full queue refuses the value at once, so a slow
// consumer can never block a producer. PushWait is the flow-controlled form
// for a producer that must not lose anything (the socket reader): it waits
// for room until the consumer abandons the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <vector>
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
  // Appends the value once there is room and returns true; a pusher that
  // had to wait resumes when half the ring is free. Returns false when the
  // queue is closed or abandoned, before or while waiting.
  virtual bool PushWait(T value) = 0;
  // Waits for an element. Returns false (leaving out untouched) once the queue
  // is closed and empty.
  virtual bool Pull(T& out) = 0;
  // Marks the queue closed; queued elements can still be pulled.
  virtual void Close() = 0;
  // The consumer leaves: a pusher waiting for room is released and every
  // later push fails. What is queued stays pullable.
  virtual void Abandon() = 0;
};

template <class T>
class ChannelQueue final : public Queue<T> {
 public:
  // The ring's slots are made once; a queue never allocates after creation.
  explicit ChannelQueue(std::size_t capacity) : slots_(capacity) {}
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;

  bool Push(T value) override {
    {
      std::lock_guard lock(mu_);
      // Pushing after Close is a misuse by the closing side; refusing it keeps
      // a late producer from reviving a queue the consumer already left.
      if (closed_ || abandoned_ || size_ == slots_.size()) return false;
      slots_[(head_ + size_) % slots_.size()] = std::move(value);
      ++size_;
    }
    notEmpty_.notify_one();
    return true;
  }

  bool PushWait(T value) override {
    {
      std::unique_lock lock(mu_);
      ++waitingPushers_;
      notFull_.wait(lock, [this] { return size_ < slots_.size() || closed_ || abandoned_; });
      --waitingPushers_;
      if (closed_ || abandoned_) return false;
      slots_[(head_ + size_) % slots_.size()] = std::move(value);
      ++size_;
    }
    notEmpty_.notify_one();
    return true;
  }

  bool Pull(T& out) override {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return size_ > 0 || closed_; });
    if (size_ == 0) return false;
    out = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    // Only a flow-controlled pusher ever waits for room, and it is woken once
    // half the ring is free: waking it for every slot would cost two thread
    // switches per element while a fast producer keeps the queue full.
    bool wake = waitingPushers_ > 0 && size_ <= slots_.size() / 2;
    lock.unlock();
    if (wake) notFull_.notify_one();
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  void Abandon() override {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    notFull_.notify_all();
  }

  std::size_t Capacity() const { return slots_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  int waitingPushers_ = 0;
};

}  // namespace net::queue
