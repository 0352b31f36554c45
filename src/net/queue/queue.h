// A bounded first-in first-out queue shared by pushing tasks and one pulling
// task. Push never waits: a full queue refuses the value at once, so a slow
// consumer can never block a producer.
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
  // Waits for an element. Returns false (leaving out untouched) once the queue
  // is closed and empty.
  virtual bool Pull(T& out) = 0;
  // Marks the queue closed; queued elements can still be pulled.
  virtual void Close() = 0;
};

// What became of an offered value.
enum class Offered { kTaken, kFull, kClosed };

template <class T>
class ChannelQueue final : public Queue<T> {
 public:
  // The ring's slots are made once; a queue never allocates after creation.
  // `reserve` slots beyond the capacity take urgent values only.
  explicit ChannelQueue(std::size_t capacity, std::size_t reserve = 0)
      : capacity_(capacity), slots_(capacity + reserve) {}
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;

  bool Push(T value) override { return Offer(std::move(value)) == Offered::kTaken; }

  // Push that says why a value was refused. An urgent value may also take a
  // reserved slot: an answer the peer insists on (a keep-alive) still goes
  // out behind a queue that ordinary values filled.
  Offered Offer(T value, bool urgent = false) {
    {
      std::lock_guard lock(mu_);
      // Pushing after Close is a misuse by the closing side; refusing it keeps
      // a late producer from reviving a queue the consumer already left.
      if (closed_) return Offered::kClosed;
      if (size_ >= (urgent ? slots_.size() : capacity_)) return Offered::kFull;
      slots_[(head_ + size_) % slots_.size()] = std::move(value);
      ++size_;
    }
    notEmpty_.notify_one();
    return Offered::kTaken;
  }

  bool Pull(T& out) override {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return size_ > 0 || closed_; });
    if (size_ == 0) return false;
    out = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
  }

  // Values taken without urgency (the reserve not counted).
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace net::queue
