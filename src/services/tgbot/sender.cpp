#include "services/tgbot/sender.h"

#include <algorithm>

#include "base/thread_name.h"
#include "log/log.h"
#include "services/metrics/counters.h"
#include "services/tgbot/curl_handle.h"

namespace services::tgbot {
namespace {

metrics::Counters& counters() { return metrics::counters; }

struct Classified {
  Outcome outcome;
  std::chrono::seconds retryAfter{0};
};

Classified classify(const base::Error& err) {
  if (err.ok()) return {Outcome::Delivered};
  if (const APIError* a = err.as<APIError>()) {
    if (a->code == 429) return {Outcome::TooManyRequests, std::chrono::seconds(a->retryAfter)};
    if (a->code == 400 || a->code == 403) return {Outcome::Refused};
  }
  return {Outcome::Failed};
}

}  // namespace

struct Sender::Transfer {
  std::unique_ptr<BotAPI::Handle> handle;
  int64_t chatID = 0;
};

struct Sender::Chat {
  explicit Chat(ChatStream::Options o) : stream(o) {}
  ChatStream stream;
  std::unique_ptr<Transfer> transfer;  // the message in flight
};

Sender::Sender(std::shared_ptr<BotAPI> api, Options opts)
    : api_(std::move(api)), opts_(opts), sendURL_(api_->urlFor("sendMessage")), multi_(curl_multi_init()) {
  thread_ = std::thread([this] {
    base::nameThread("tg-send");
    run();
  });
}

Sender::~Sender() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_);
  thread_.join();
  for (auto& [id, c] : chats_) {
    if (c->transfer && c->transfer->handle) curl_multi_remove_handle(multi_, c->transfer->handle->curl);
  }
  chats_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

Sender::Chat& Sender::chat(int64_t chatID) {
  auto& c = chats_[chatID];
  if (!c) c = std::make_unique<Chat>(ChatStream::Options{.ratePerMinute = opts_.ratePerMinute, .maxBytes = opts_.maxBacklogBytes});
  return *c;
}

void Sender::changed(Chat& c, std::size_t bytesBefore, uint64_t linesBefore, const ChatStream::Dropped& d) {
  counters().bytesWaiting += static_cast<int64_t>(c.stream.BytesWaiting()) - static_cast<int64_t>(bytesBefore);
  counters().linesWaiting += static_cast<int64_t>(c.stream.LinesWaiting()) - static_cast<int64_t>(linesBefore);
  counters().linesDropped += d.lines;
  if (d.answers > 0) logging::Errorf("telegram: {} waiting answers dropped: the backlog is full", d.answers);
  // Only a sender that could start this chat's message now is woken; one
  // busy with it takes the new text when the message in flight ends.
  if (polling_ && !c.stream.InFlight()) {
    StreamTime now = StreamClock::now();
    if (c.stream.ReadyAt(now) <= now) {
      polling_ = false;
      curl_multi_wakeup(multi_);
    }
  }
}

template <class Add>
void Sender::add(int64_t chatID, Add&& addTo) {
  std::lock_guard lock(mu_);
  Chat& c = chat(chatID);
  std::size_t bytes = c.stream.BytesWaiting();
  uint64_t lines = c.stream.LinesWaiting();
  changed(c, bytes, lines, addTo(c.stream));
}

void Sender::Relay(int64_t chatID, std::string_view text) {
  add(chatID, [text](ChatStream& s) { return s.Relay(text); });
}

void Sender::Answer(int64_t chatID, std::string_view text) {
  add(chatID, [text](ChatStream& s) { return s.Answer(text); });
}

uint64_t Sender::Undelivered() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (auto& [id, c] : chats_) n += c->stream.Undelivered();
  return n;
}

uint64_t Sender::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  drained_.wait_for(lock, limit, [this] {
    return reporting_ == 0 &&
           std::all_of(chats_.begin(), chats_.end(), [](auto& kv) { return kv.second->stream.Empty(); });
  });
  uint64_t n = 0;
  for (auto& [id, c] : chats_) n += c->stream.Undelivered();
  return n;
}

void Sender::run() {
  for (;;) {
    startDue(StreamClock::now());
    int running = 0;
    if (multi_) curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = multi_ ? curl_multi_info_read(multi_, &left) : nullptr) {
      if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
    }
    std::chrono::milliseconds wait = untilNextDue(StreamClock::now());
    if (wait.count() < 0) return;  // stopping
    if (wait.count() > 0 && multi_) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    std::lock_guard lock(mu_);
    polling_ = false;
  }
}

void Sender::startDue(StreamTime now) {
  std::vector<Transfer*> starting;
  std::vector<std::pair<int64_t, base::Error>> failed;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : chats_) {
      if (c->transfer) continue;
      std::size_t bytes = c->stream.BytesWaiting();
      uint64_t lines = c->stream.LinesWaiting();
      const ChatStream::Message* m = c->stream.Next(now);
      if (!m) continue;
      counters().bytesWaiting += static_cast<int64_t>(c->stream.BytesWaiting()) - static_cast<int64_t>(bytes);
      counters().linesWaiting += static_cast<int64_t>(c->stream.LinesWaiting()) - static_cast<int64_t>(lines);
      base::Error err;
      std::unique_ptr<BotAPI::Handle> h;
      if (!multi_) {
        err = api_->failure(sendURL_, "cannot create a curl multi handle", &kTransportError);
      } else if (!api_->proxy_) {
        err = api_->failure(sendURL_, api_->proxy_.error().text(), &kTransportError);
      } else if (!(h = api_->take())) {
        err = api_->failure(sendURL_, "cannot create a curl handle", &kTransportError);
      }
      if (!err.ok()) {
        failed.emplace_back(id, std::move(err));
        continue;
      }
      h->url = sendURL_;
      h->fields = EncodeForm(BotAPI::sendMessageForm(id, m->text));
      c->transfer = std::make_unique<Transfer>(Transfer{std::move(h), id});
      starting.push_back(c->transfer.get());
    }
  }
  for (Transfer* t : starting) {
    api_->prepare(*t->handle, api_->opts_.requestLimit);
    curl_easy_setopt(t->handle->curl, CURLOPT_PRIVATE, t);
    curl_multi_add_handle(multi_, t->handle->curl);
  }
  // A request that could not even start counts as a transport failure.
  for (auto& [id, err] : failed) {
    std::lock_guard lock(mu_);
    ChatStream::Verdict v = chat(id).stream.Done(now, Outcome::Failed);
    ++counters().retries;
    logging::WithError(err).Warnf("telegram: sending to chat {} failed; trying again in {} s", id,
                                  std::chrono::duration_cast<std::chrono::seconds>(v.wait).count());
  }
}

void Sender::finish(CURL* easy, CURLcode rc) {
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  curl_multi_remove_handle(multi_, easy);
  base::Error err = api_->conclude(*t->handle, rc, DecodeResponse);
  Classified cl = classify(err);
  int64_t chatID = t->chatID;
  std::unique_ptr<BotAPI::Handle> handle = std::move(t->handle);
  ChatStream::Verdict v;
  uint64_t lines = 0;
  {
    std::lock_guard lock(mu_);
    Chat& c = chat(chatID);
    c.transfer.reset();  // t is gone from here on
    StreamTime now = StreamClock::now();
    // What the message carried, read before Done forgets it.
    if (const ChatStream::Message* m = c.stream.Current()) lines = m->lines;
    v = c.stream.Done(now, cl.outcome, cl.retryAfter);
    switch (cl.outcome) {
      case Outcome::Delivered:
        ++counters().messagesPosted;
        counters().linesPosted += lines;
        break;
      case Outcome::TooManyRequests:
        ++counters().tooManyRequests;
        ++counters().retries;
        break;
      case Outcome::Failed:
        ++counters().retries;
        break;
      case Outcome::Refused:
        counters().linesDropped += v.linesRefused;
        break;
    }
    ++reporting_;
  }
  api_->give(std::move(handle));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(v.wait).count();
  switch (cl.outcome) {
    case Outcome::Delivered:
      break;
    case Outcome::TooManyRequests:
      if (v.firstTooMany) {
        logging::WithField("retry_after", std::to_string(cl.retryAfter.count()))
            .Warnf("telegram: too many requests to chat {}; nothing more goes there until retry_after has passed",
                   chatID);
      }
      break;
    case Outcome::Failed:
      logging::WithError(err).Warnf("telegram: sending to chat {} failed; trying again in {} s", chatID, secs);
      break;
    case Outcome::Refused:
      logging::WithError(err).Errorf("telegram: chat {} refused a message; going on with the next", chatID);
      break;
  }
  // A drain ends only once what happened to the last message is logged.
  std::lock_guard lock(mu_);
  --reporting_;
  drained_.notify_all();
}

std::chrono::milliseconds Sender::untilNextDue(StreamTime now) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::chrono::milliseconds(-1);
  StreamTime next = StreamTime::max();
  for (auto it = chats_.begin(); it != chats_.end();) {
    Chat& c = *it->second;
    if (!c.transfer && c.stream.Forgettable(now)) {
      it = chats_.erase(it);
      continue;
    }
    next = std::min(next, c.stream.ReadyAt(now));
    ++it;
  }
  // Transfers in flight are watched at least once a second.
  auto wait = std::chrono::milliseconds(1000);
  if (next != StreamTime::max()) {
    wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - now), std::chrono::milliseconds(0), wait);
  }
  polling_ = wait.count() > 0;
  return wait;
}

}  // namespace services::tgbot
