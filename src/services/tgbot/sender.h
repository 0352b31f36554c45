// Delivery of everything the service posts: one ChatStream per chat, driven
// by one sender thread ("tg-send") over a curl multi handle. Each chat has at
// most one sendMessage in flight; different chats go in parallel. Callers
// only hand text over and never wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "services/tgbot/botapi.h"
#include "services/tgbot/stream.h"

namespace services::tgbot {

class Sender {
 public:
  struct Options {
    int ratePerMinute = 20;  // per chat; 0: no pacing
    std::size_t maxBacklogBytes = kMaxBacklogBytes;
  };

  Sender(std::shared_ptr<BotAPI> api, Options opts);
  // Ends the sender thread; whatever still waits is dropped.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // A relayed line for the chat: merged with other waiting lines.
  void Relay(int64_t chatID, std::string_view text);
  // A command's answer: before the chat's waiting lines, never merged.
  void Answer(int64_t chatID, std::string_view text);

  // Waits until nothing waits or is in flight, or until `limit` passes.
  // Returns the relayed lines and answers not delivered by then.
  uint64_t Drain(std::chrono::milliseconds limit);
  uint64_t Undelivered() const;

  const std::shared_ptr<BotAPI>& api() const { return api_; }

 private:
  struct Chat;
  struct Transfer;
  Chat& chat(int64_t chatID);
  // Called with mu_ held after `c` changed: counters, and a wake-up for a
  // sender thread that could start a message now.
  void changed(Chat& c, std::size_t bytesBefore, uint64_t linesBefore, const ChatStream::Dropped& d);
  // Adds to the stream of chatID under mu_ (`addTo` is Relay or Answer of
  // the stream) and accounts for the change.
  template <class Add>
  void add(int64_t chatID, Add&& addTo);
  void run();
  void startDue(StreamTime now);
  void finish(CURL* easy, CURLcode rc);
  std::chrono::milliseconds untilNextDue(StreamTime now);

  std::shared_ptr<BotAPI> api_;
  Options opts_;
  const std::string sendURL_;
  CURLM* multi_;

  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::map<int64_t, std::unique_ptr<Chat>> chats_;
  bool polling_ = false;  // the sender thread waits in curl_multi_poll
  int reporting_ = 0;     // finished messages whose outcome is being logged
  bool stopping_ = false;

  std::thread thread_;  // last: it ends before the members it uses
};

}  // namespace services::tgbot
