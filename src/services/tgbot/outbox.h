// The outbox of the Bot API client: sendMessage calls that the caller does
// not wait for, driven by one sender thread over a curl multi handle.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "services/tgbot/botapi.h"
#include "services/tgbot/curl_handle.h"

namespace services::tgbot {

struct BotAPI::Outbox {
  struct Pending {
    int64_t chatID = 0;
    std::string text;
    SendDone done = nullptr;
  };
  // Waiting messages are kept as a byte stream: a flood waits here by the
  // ten thousand, so each costs its text and a few bytes, not a string, a
  // node and an allocation. A message is kMessage, its length and its text;
  // its done function and chat id are those of the last kTarget record, which
  // is written only when they change.
  enum Record : char { kTarget, kMessage };
  struct Target {
    SendDone done = nullptr;
    int64_t chatID = 0;
    bool operator==(const Target&) const = default;
  };

  template <class T>
  void put(const T& v) {
    auto* raw = reinterpret_cast<const char*>(&v);
    queue.insert(queue.end(), raw, raw + sizeof v);
  }
  template <class T>
  T take(std::deque<char>::iterator& at) {
    T v;
    std::copy_n(at, sizeof v, reinterpret_cast<char*>(&v));
    at += sizeof v;
    return v;
  }
  struct Transfer {
    std::unique_ptr<Handle> handle;
    SendDone done = nullptr;
  };

  explicit Outbox(BotAPI& api) : api(api), sendURL(api.urlFor("sendMessage")), multi(curl_multi_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kParallelSends));
    thread = std::thread([this] {
      base::nameThread("tg-send");
      run();
    });
  }

  ~Outbox() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    idle.notify_one();
    if (multi) curl_multi_wakeup(multi);
    thread.join();
    for (Transfer& t : active) {
      if (t.handle) curl_multi_remove_handle(multi, t.handle->curl);
    }
    active.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  bool push(int64_t chatID, std::string_view text, SendDone done) {
    bool wakeIdle, wakePoll;
    {
      std::lock_guard lock(mu);
      if (waiting >= kOutboxSize) return false;
      if (Target t{done, chatID}; !(t == pushTarget)) {
        put(kTarget);
        put(t);
        pushTarget = t;
      }
      put(kMessage);
      put(static_cast<uint32_t>(text.size()));
      queue.insert(queue.end(), text.begin(), text.end());
      ++waiting;
      // A sender busy with a full set of transfers takes the message when
      // one of them ends; only a sender that could start it now is woken.
      wakeIdle = waitingIdle;
      wakePoll = polling && running < kParallelSends;
      if (wakePoll) polling = false;  // one wake-up is enough
    }
    if (wakeIdle) {
      idle.notify_one();
    } else if (wakePoll) {
      curl_multi_wakeup(multi);
    }
    return true;
  }

 private:
  void run() {
    std::vector<Pending> starting;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (running == 0) {
          waitingIdle = true;
          idle.wait(lock, [this] { return stopping || waiting > 0; });
          waitingIdle = false;
        }
        if (stopping) return;
        while (waiting > 0 && running + static_cast<int>(starting.size()) < kParallelSends) {
          starting.push_back(pop());
        }
        running += static_cast<int>(starting.size());
      }
      for (Pending& p : starting) start(std::move(p));
      starting.clear();

      int stillRunning = 0;
      curl_multi_perform(multi, &stillRunning);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
      }
      {
        std::lock_guard lock(mu);
        if (running == 0) continue;
        polling = true;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      std::lock_guard lock(mu);
      polling = false;
    }
  }

  Pending pop() {
    auto at = queue.begin();
    while (take<Record>(at) == kTarget) popTarget = take<Target>(at);
    auto size = take<uint32_t>(at);
    Pending p{popTarget.chatID, std::string(at, at + size), popTarget.done};
    queue.erase(queue.begin(), at + size);
    --waiting;
    return p;
  }

  void start(Pending p) {
    std::unique_ptr<Handle> h;
    if (!spare.empty()) {
      h = std::move(spare.back());
      spare.pop_back();
    } else {
      h = api.take();
    }
    base::Error err;
    if (!multi) {
      err = api.failure(sendURL, "cannot create a curl multi handle");
    } else if (!api.proxy_) {
      err = api.failure(sendURL, api.proxy_.error().text());
    } else if (!h) {
      err = api.failure(sendURL, "cannot create a curl handle");
    }
    if (!err.ok()) {
      if (h) spare.push_back(std::move(h));
      complete(std::move(p.done), err);
      return;
    }
    h->url = sendURL;
    h->fields = EncodeForm(sendMessageForm(p.chatID, std::move(p.text)));
    api.prepare(*h);
    Transfer& t = slotFor();
    t.handle = std::move(h);
    t.done = std::move(p.done);
    curl_easy_setopt(t.handle->curl, CURLOPT_PRIVATE, &t);
    curl_multi_add_handle(multi, t.handle->curl);
  }

  Transfer& slotFor() {
    for (Transfer& t : active) {
      if (!t.handle) return t;
    }
    return active.emplace_back();
  }

  void finish(CURL* easy, CURLcode rc) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi, easy);
    base::Error err = api.conclude(*t->handle, rc, DecodeResponse);
    spare.push_back(std::move(t->handle));
    complete(std::move(t->done), err);
  }

  void complete(SendDone done, const base::Error& err) {
    {
      std::lock_guard lock(mu);
      --running;
    }
    if (done) done(err);
  }

  BotAPI& api;
  const std::string sendURL;
  CURLM* multi;
  std::thread thread;

  std::mutex mu;
  std::condition_variable idle;
  std::deque<char> queue;
  size_t waiting = 0;  // messages in the queue
  Target pushTarget;   // of the last message pushed
  Target popTarget;    // of the last message taken
  int running = 0;           // transfers taken from the queue and not completed
  bool waitingIdle = false;  // the sender waits for a message
  bool polling = false;      // the sender waits in curl_multi_poll
  bool stopping = false;

  // Used by the sender thread only. `active` is a deque so that a transfer's
  // address, which curl keeps as its private pointer, never moves.
  std::deque<Transfer> active;
  std::vector<std::unique_ptr<Handle>> spare;
};

}  // namespace services::tgbot
