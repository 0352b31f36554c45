// The update poller: long polling of getUpdates on a thread of its own,
// feeding a queue of at most 100 updates that the front takes one by one.
//
// Updates are confirmed to Telegram (the offset of the next getUpdates) only
// once the front has handled them: the next poll waits until the whole batch
// is handled. A stop or crash therefore loses no update. An orderly stop
// (Finish) lets the front end the update in hand and confirms every update
// handled; only after a crash or a kill do the updates handled since the
// last poll run again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "services/tgbot/botapi.h"

namespace services::tgbot {

class UpdatePoller : public std::enable_shared_from_this<UpdatePoller> {
 public:
  // getUpdates waits up to this many seconds for an update.
  static constexpr int kPollTimeout = 60;
  // Pause after a failed getUpdates; a 429's retry_after when longer.
  static constexpr std::chrono::seconds kRetryDelay{3};
  // At an orderly stop, the time kept for the confirmation once the update
  // in hand has been waited for.
  static constexpr std::chrono::seconds kConfirmReserve{2};

  explicit UpdatePoller(std::shared_ptr<BotAPI> api);

  // Starts the polling thread; it keeps the poller alive.
  void Start();
  // The next update, waiting for one; none once the poller has stopped and
  // its queue is empty.
  std::optional<Update> Next();
  // Ends polling after the request in flight; wakes every waiter.
  void Stop();
  // The update with this id is handled (the front calls it for every update
  // Next gave, in order).
  void Handled(int64_t updateID);
  // The client stopped polling (the service is stopping).
  bool Stopping() const;
  // The front handles nothing more: the poller confirms what was handled
  // and ends; Next keeps waiting.
  void Abandon();
  // The orderly stop, on the caller's thread: ends polling, waits until the
  // front has handled the update in hand (until kConfirmReserve before
  // `deadline`; an update still in hand then stays unconfirmed and runs
  // again after the restart) and confirms what was handled by then.
  // Returns whether that was confirmed by `deadline`.
  bool Finish(std::chrono::steady_clock::time_point deadline);

  std::size_t Queued() const;
  int64_t NextOffset() const { return offset_.load(); }

 private:
  void loop();
  // Waits for room in the queue; false once stopped.
  bool push(Update u);
  // Waits until the front has handled every update given; false when the
  // poller is stopped or abandoned first.
  bool waitHandled();
  // At a stop: confirms the updates handled since the last poll, unless
  // Finish does.
  void confirmHandled();
  // getUpdates that tells Telegram every update before `upTo` is handled,
  // unless one already did, within `limit` (0: the request limit); false
  // (logged) when it failed.
  bool confirm(int64_t upTo, std::chrono::milliseconds limit);

  std::shared_ptr<BotAPI> api_;
  std::atomic<int64_t> offset_{0};
  std::atomic<int64_t> confirmed_{0};  // Telegram has forgotten the updates before it
  std::atomic<bool> stopped_{false};
  bool abandoned_ = false;      // under mu_
  std::size_t outstanding_ = 0;  // given to the front and not handled yet
  int64_t handledUpTo_ = 0;     // the id after the last update handled
  bool inHand_ = false;         // the front is handling an update Next gave
  bool finishing_ = false;      // Finish was called

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable wake_;
  std::deque<Update> queue_;
};

}  // namespace services::tgbot
