// Delivery of everything the service posts: one ChatStream per chat, driven
// by one sender thread ("tg-send") over a curl multi handle. Each chat has at
// most one sendMessage in flight; different chats go in parallel. Callers
// only hand text over and never wait; texts may be handed over before the
// client exists (Attach), and wait until it does.
//
// Every text is made valid UTF-8 here (an invalid byte becomes U+FFFD), so
// that no line can make Telegram refuse the message it shares with others.
// A chat that Telegram upgraded to a supergroup (400 with
// migrate_to_chat_id) has its stream moved there, the refused message first.
// A forum topic that is closed or deleted is left for the General topic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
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
    // Told (on the sender thread) when Telegram says a chat became another.
    std::function<void(int64_t from, int64_t to)> moved{};
  };

  // Without a client (null `api`) texts wait until Attach.
  Sender(std::shared_ptr<BotAPI> api, Options opts);
  // Ends the sender thread; whatever still waits is dropped.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The client to post with, once: texts waiting so far go out.
  void Attach(std::shared_ptr<BotAPI> api);

  // A relayed line for the chat: merged with other waiting lines. `thread`
  // is the forum topic the chat's relayed lines go to (0: none).
  void Relay(int64_t chatID, std::string_view text, int64_t thread = 0);
  // A command's answer, to the forum topic `thread` (0: none): it takes
  // turns with the chat's waiting lines and is never merged with them.
  void Answer(int64_t chatID, std::string_view text, int64_t thread = 0);

  // Waits until nothing waits or is in flight, or until `limit` passes.
  // Returns the relayed lines and answers not delivered by then.
  uint64_t Drain(std::chrono::milliseconds limit);
  uint64_t Undelivered() const;

  std::shared_ptr<BotAPI> api() const;

 private:
  struct Chat;
  struct Transfer;
  Chat& chat(int64_t chatID);
  // The stream `c`, which has nothing in flight, now posts to `to` (the
  // supergroup its chat became); a stream `to` had already takes it over.
  void move(Chat& c, int64_t to);
  // The topic a message of `c` goes to now.
  int64_t threadFor(const Chat& c, const ChatStream::Message& m) const;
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

  std::shared_ptr<BotAPI> api_;  // set once; read by the sender thread only after it is
  Options opts_;
  std::string sendURL_;
  CURLM* multi_;

  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::map<int64_t, std::unique_ptr<Chat>> chats_;  // by the chat each posts to now
  std::map<int64_t, int64_t> moves_;  // chats Telegram upgraded: old id -> new id
  // (chat, topic) pairs Telegram says are closed or deleted: their texts go
  // to the chat's General topic.
  std::set<std::pair<int64_t, int64_t>> goneThreads_;
  bool polling_ = false;  // the sender thread waits in curl_multi_poll
  int reporting_ = 0;     // finished messages whose outcome is being logged
  bool stopping_ = false;

  std::thread thread_;  // last: it ends before the members it uses
};

}  // namespace services::tgbot
