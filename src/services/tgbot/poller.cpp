#include "services/tgbot/poller.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "log/log.h"
#include "services/metrics/counters.h"

namespace services::tgbot {

UpdatePoller::UpdatePoller(std::shared_ptr<BotAPI> api) : api_(std::move(api)) {}

void UpdatePoller::Start() {
  // A thread of its own: a long poll holds it for up to a minute at a time.
  try {
    std::thread([self = shared_from_this()] {
      base::nameThread("tg-poll");
      self->loop();
    }).detach();
  } catch (const std::system_error& e) {
    logging::Panic(std::string("telegram: cannot start the update poller's thread: ") + e.what());
  }
}

void UpdatePoller::loop() {
  while (!stopped_) {
    int64_t offset = offset_;
    auto updates = api_->GetUpdates(offset, kPollTimeout);
    if (updates) confirmed_ = offset;  // Telegram forgets what comes before it
    metrics::counters.pollReturnedNanos = std::chrono::steady_clock::now().time_since_epoch().count();
    if (updates) metrics::counters.lastUpdatesUnix = std::time(nullptr);
    // The service is stopping: no more polls, and the updates already
    // queued stay where they are, unconfirmed.
    if (!updates && updates.error().is(kPollingStopped)) return confirmHandled();
    if (!updates) {
      // A 429 names how long Telegram wants no calls: asking sooner only
      // gets the bot limited harder.
      std::chrono::seconds delay = kRetryDelay;
      if (const APIError* a = updates.error().as<APIError>(); a && a->code == 429) {
        delay = std::max(delay, std::chrono::seconds(a->retryAfter));
      }
      logging::Print(updates.error().text());
      logging::Printf("Failed to get updates, retrying in {} seconds...", delay.count());
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, delay, [this] { return stopped_.load() || finishing_; });
      continue;
    }
    const int64_t arrived = std::time(nullptr);
    // What goes to the front: updates past the offset, each past the one
    // before (Telegram never sends one twice; a proxy might). The last of
    // them closes its batch.
    std::vector<Update*> handOver;
    int64_t next = offset;
    for (Update& u : *updates) {
      if (u.updateID < next) continue;
      next = u.updateID + 1;
      if (!u.error.ok()) {
        logging::WithField("update_id", std::to_string(u.updateID))
            .WithError(u.error)
            .Error("telegram: an update that cannot be decoded is skipped");
        continue;
      }
      handOver.push_back(&u);
    }
    for (Update* u : handOver) {
      u->arrivedUnix = arrived;
      u->lastOfBatch = u == handOver.back();
      {
        std::lock_guard lock(mu_);
        ++outstanding_;
      }
      if (!push(std::move(*u))) return confirmHandled();
    }
    // Only a batch the front has handled is confirmed, by the next poll.
    if (!waitHandled()) return confirmHandled();
    offset_ = next;
  }
  confirmHandled();
}

bool UpdatePoller::waitHandled() {
  std::unique_lock lock(mu_);
  wake_.wait(lock, [this] { return outstanding_ == 0 || stopped_ || abandoned_; });
  return outstanding_ == 0 && !stopped_ && !abandoned_;
}

void UpdatePoller::confirmHandled() {
  int64_t upTo = 0;
  {
    std::lock_guard lock(mu_);
    // An orderly stop confirms on its own, what was handled by its time.
    if (finishing_) return;
    upTo = handledUpTo_;
  }
  confirm(upTo, {});
}

bool UpdatePoller::confirm(int64_t upTo, std::chrono::milliseconds limit) {
  if (upTo <= confirmed_) return true;
  if (base::Error e = api_->ConfirmUpdates(upTo, limit); !e.ok()) {
    logging::WithError(e).Warn(
        "telegram: the updates handled last could not be confirmed; they run again at the next start");
    return false;
  }
  confirmed_ = upTo;
  return true;
}

bool UpdatePoller::Finish(std::chrono::steady_clock::time_point deadline) {
  int64_t upTo = 0;
  {
    std::unique_lock lock(mu_);
    finishing_ = true;
    wake_.notify_all();
  }
  api_->StopPolling();
  {
    // The update the front is on is part of what was handled, so that it
    // does not run again after the restart; it may take only part of the
    // time, the rest confirms and delivers. What the front finishes after
    // that is not confirmed.
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, deadline - kConfirmReserve, [this] { return !inHand_; });
    upTo = handledUpTo_;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 && confirm(upTo, left);
}

void UpdatePoller::Handled(int64_t updateID) {
  std::lock_guard lock(mu_);
  handledUpTo_ = std::max(handledUpTo_, updateID + 1);
  if (outstanding_ > 0) --outstanding_;
  inHand_ = false;
  wake_.notify_all();
}

bool UpdatePoller::Stopping() const { return api_->PollingStopped(); }

void UpdatePoller::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  inHand_ = false;
  wake_.notify_all();
}

bool UpdatePoller::push(Update u) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [this] { return queue_.size() < kUpdateQueueSize || stopped_; });
  if (stopped_) return false;
  queue_.push_back(std::move(u));
  notEmpty_.notify_one();
  return true;
}

std::optional<Update> UpdatePoller::Next() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [this] { return !queue_.empty() || stopped_; });
  if (queue_.empty()) return std::nullopt;
  Update u = std::move(queue_.front());
  queue_.pop_front();
  inHand_ = true;
  notFull_.notify_one();
  return u;
}

void UpdatePoller::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
  wake_.notify_all();
}

std::size_t UpdatePoller::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace services::tgbot
