#include "services/tgbot/sender.h"

#include <algorithm>
#include <cctype>

#include "base/thread_name.h"
#include "log/log.h"
#include "services/metrics/counters.h"
#include "services/tgbot/curl_handle.h"
#include "text/utf8.h"

namespace services::tgbot {
namespace {

metrics::Counters& counters() { return metrics::counters; }

bool mentions(std::string_view description, std::string_view what) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return std::search(description.begin(), description.end(), what.begin(), what.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != description.end();
}

// A 400 about the chat itself rather than about the text: resending the
// lines one by one would only be refused line after line.
bool chatRefused(std::string_view description) {
  for (std::string_view what : {"chat not found", "kicked", "not a member", "rights", "chat_write_forbidden",
                                "chat_restricted", "peer_id_invalid", "deactivated", "chat_admin_required"}) {
    if (mentions(description, what)) return true;
  }
  return false;
}

bool threadGone(std::string_view description) {
  return mentions(description, "message thread not found") || mentions(description, "topic_closed") ||
         mentions(description, "topic_deleted");
}

struct Classified {
  Outcome outcome;
  std::chrono::seconds retryAfter{0};
  int64_t migrateTo = 0;
  bool threadGone = false;
};

Classified classify(const base::Error& err) {
  if (err.ok()) return {Outcome::Delivered};
  if (const APIError* a = err.as<APIError>()) {
    if (a->code == 429) return {Outcome::TooManyRequests, std::chrono::seconds(a->retryAfter)};
    if (a->code == 400 && a->migrateTo != 0) return {.outcome = Outcome::Redirected, .migrateTo = a->migrateTo};
    if (a->code == 400 && threadGone(a->description)) return {.outcome = Outcome::Redirected, .threadGone = true};
    if (a->code == 403 || (a->code == 400 && chatRefused(a->description))) return {Outcome::RefusedChat};
    if (a->code == 400) return {Outcome::Refused};
  }
  return {Outcome::Failed};
}

std::string_view description(const base::Error& err) {
  if (const APIError* a = err.as<APIError>()) return a->description;
  return err.text();
}

}  // namespace

struct Sender::Transfer {
  std::unique_ptr<BotAPI::Handle> handle;
  // The stream whose message this is: it stays in place while the transfer
  // runs (a stream is forgotten or absorbed only when nothing is in flight).
  Chat* chat = nullptr;
  int64_t chatID = 0;  // where it was sent
  int64_t thread = 0;  // the topic it was sent to
};

// One chat's stream and the chat it posts to now: the id follows the chat
// across a supergroup move, and the transfer of its message holds it.
struct Sender::Chat {
  Chat(int64_t chatID, ChatStream::Options o) : id(chatID), stream(o) {}
  int64_t id;
  ChatStream stream;
  std::unique_ptr<Transfer> transfer;  // the message in flight
  int64_t relayThread = 0;             // the topic relayed lines go to
};

int64_t Sender::threadFor(const Chat& c, const ChatStream::Message& m) const {
  int64_t t = m.answer ? m.thread : c.relayThread;
  return goneThreads_.contains({c.id, t}) ? 0 : t;
}

Sender::Sender(std::shared_ptr<BotAPI> api, Options opts)
    : api_(std::move(api)), opts_(std::move(opts)), multi_(curl_multi_init()) {
  if (api_) sendURL_ = api_->urlFor("sendMessage");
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

void Sender::Attach(std::shared_ptr<BotAPI> api) {
  std::lock_guard lock(mu_);
  if (api_ || !api) return;
  api_ = std::move(api);
  sendURL_ = api_->urlFor("sendMessage");
  polling_ = false;
  if (multi_) curl_multi_wakeup(multi_);
}

std::shared_ptr<BotAPI> Sender::api() const {
  std::lock_guard lock(mu_);
  return api_;
}

Sender::Chat& Sender::chat(int64_t chatID) {
  // Bounded: a chain of moves never loops the lookup.
  for (int hops = 0; hops < 8; ++hops) {
    auto m = moves_.find(chatID);
    if (m == moves_.end()) break;
    chatID = m->second;
  }
  auto& c = chats_[chatID];
  if (!c) {
    c = std::make_unique<Chat>(chatID, ChatStream::Options{.ratePerMinute = opts_.ratePerMinute,
                                                           .maxBytes = opts_.maxBacklogBytes});
  }
  return *c;
}

void Sender::move(Chat& c, int64_t to) {
  const int64_t from = c.id;
  moves_[from] = to;
  auto self = chats_.find(from);
  if (self == chats_.end() || self->second.get() != &c) return;
  std::unique_ptr<Chat> moving = std::move(self->second);
  chats_.erase(self);
  moving->id = to;
  auto there = chats_.find(to);
  if (there == chats_.end()) {
    chats_.emplace(to, std::move(moving));
    return;
  }
  // The new chat has a stream already (a command sent there was answered
  // before the move was known): one stream per chat, so it takes over what
  // waits here, this stream's order kept.
  Chat& live = *there->second;
  std::size_t bytes = live.stream.BytesWaiting() + moving->stream.BytesWaiting();
  uint64_t lines = live.stream.LinesWaiting() + moving->stream.LinesWaiting();
  live.relayThread = moving->relayThread;
  ChatStream::Dropped d = live.stream.Absorb(std::move(moving->stream));
  changed(live, bytes, lines, d);
}

void Sender::changed(Chat& c, std::size_t bytesBefore, uint64_t linesBefore, const ChatStream::Dropped& d) {
  counters().bytesWaiting += static_cast<int64_t>(c.stream.BytesWaiting()) - static_cast<int64_t>(bytesBefore);
  counters().linesWaiting += static_cast<int64_t>(c.stream.LinesWaiting()) - static_cast<int64_t>(linesBefore);
  counters().linesDropped += d.lines;
  if (d.answers > 0) logging::Errorf("telegram: {} waiting answers dropped: the backlog is full", d.answers);
  // Only a sender that could start this chat's message now is woken; one
  // busy with it takes the new text when the message in flight ends.
  if (polling_ && !c.stream.InFlight() && api_) {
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
  changed(c, bytes, lines, addTo(c));
}

void Sender::Relay(int64_t chatID, std::string_view text, int64_t thread) {
  std::string repaired;
  if (text::ValidUTF8Prefix(text) != text.size()) text = repaired = text::ToValidUTF8(text);
  add(chatID, [text, thread](Chat& c) {
    c.relayThread = thread;
    return c.stream.Relay(text);
  });
}

void Sender::Answer(int64_t chatID, std::string_view text, int64_t thread) {
  std::string repaired;
  if (text::ValidUTF8Prefix(text) != text.size()) text = repaired = text::ToValidUTF8(text);
  add(chatID, [text, thread](Chat& c) { return c.stream.Answer(text, thread); });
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
  std::vector<std::pair<Chat*, base::Error>> failed;
  std::shared_ptr<BotAPI> api;
  {
    std::lock_guard lock(mu_);
    api = api_;
    // Without a client everything waits.
    if (!api) return;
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
        err = api->failure(sendURL_, "cannot create a curl multi handle", &kTransportError);
      } else if (!api->proxy_) {
        err = api->failure(sendURL_, api->proxy_.error().text(), &kTransportError);
      } else if (!(h = api->take())) {
        err = api->failure(sendURL_, "cannot create a curl handle", &kTransportError);
      }
      if (!err.ok()) {
        failed.emplace_back(c.get(), std::move(err));
        continue;
      }
      int64_t thread = threadFor(*c, *m);
      h->url = sendURL_;
      h->fields = EncodeForm(BotAPI::sendMessageForm(c->id, m->text, thread));
      c->transfer = std::make_unique<Transfer>(Transfer{std::move(h), c.get(), c->id, thread});
      starting.push_back(c->transfer.get());
    }
  }
  for (Transfer* t : starting) {
    api->prepare(*t->handle, api->opts_.requestLimit);
    curl_easy_setopt(t->handle->curl, CURLOPT_PRIVATE, t);
    curl_multi_add_handle(multi_, t->handle->curl);
  }
  // A request that could not even start counts as a transport failure.
  for (auto& [c, err] : failed) {
    std::lock_guard lock(mu_);
    ChatStream::Verdict v = c->stream.Done(now, Outcome::Failed);
    ++counters().retries;
    logging::WithError(err).Warnf("telegram: sending to chat {} failed; trying again in {} s", c->id,
                                  std::chrono::duration_cast<std::chrono::seconds>(v.wait).count());
  }
}

void Sender::finish(CURL* easy, CURLcode rc) {
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  curl_multi_remove_handle(multi_, easy);
  std::shared_ptr<BotAPI> api = this->api();
  base::Error err = api->conclude(*t->handle, rc, DecodeResponse);
  Classified cl = classify(err);
  int64_t chatID = t->chatID;
  int64_t thread = t->thread;
  std::unique_ptr<BotAPI::Handle> handle = std::move(t->handle);
  ChatStream::Verdict v;
  uint64_t lines = 0;
  std::string refusedLine;  // a single relayed line given up
  bool firstGone = false;
  {
    std::lock_guard lock(mu_);
    Chat& c = *t->chat;
    c.transfer.reset();  // t is gone from here on
    StreamTime now = StreamClock::now();
    // What the message carried, read before Done forgets it.
    const ChatStream::Message* m = c.stream.Current();
    if (m) lines = m->lines;
    if (cl.outcome == Outcome::Refused && m && m->lines == 1) refusedLine = m->text;
    if (cl.threadGone) {
      if (thread == 0) {
        cl.outcome = Outcome::Refused;  // no topic to leave: the text is what Telegram refuses
        if (m && m->lines == 1) refusedLine = m->text;
      } else {
        firstGone = goneThreads_.insert({chatID, thread}).second;
      }
    }
    uint64_t waitingBefore = c.stream.LinesWaiting();
    v = c.stream.Done(now, cl.outcome, cl.retryAfter);
    counters().linesWaiting += static_cast<int64_t>(c.stream.LinesWaiting()) - static_cast<int64_t>(waitingBefore);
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
      case Outcome::Redirected:
        ++counters().retries;
        break;
      case Outcome::Refused:
      case Outcome::RefusedChat:
        counters().linesDropped += v.linesRefused;
        break;
    }
    if (cl.migrateTo != 0) move(c, cl.migrateTo);
    ++reporting_;
  }
  api->give(std::move(handle));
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
    case Outcome::Redirected:
      if (cl.migrateTo != 0) {
        logging::WithField("migrate_to_chat_id", std::to_string(cl.migrateTo))
            .Warnf("telegram: the group {} was upgraded to the supergroup {}; posting there from now on", chatID,
                   cl.migrateTo);
        if (opts_.moved) opts_.moved(chatID, cl.migrateTo);
      } else if (firstGone) {
        logging::WithError(err).Errorf(
            "telegram: the topic {} of chat {} is closed or deleted; posting in the General topic instead", thread,
            chatID);
      }
      break;
    case Outcome::Refused:
      if (v.linesResent > 0) {
        logging::WithError(err).Warnf("telegram: chat {} refused a message of {} lines; sending them one by one",
                                      chatID, v.linesResent);
      } else if (v.linesRefused > 0) {
        logging::WithField("description", std::string(description(err)))
            .WithField("line", refusedLine)
            .Errorf("telegram: chat {} refused a game line; it is dropped", chatID);
      } else {
        logging::WithError(err).Errorf("telegram: chat {} refused a message; going on with the next", chatID);
      }
      break;
    case Outcome::RefusedChat:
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
    if (api_) next = std::min(next, c.stream.ReadyAt(now));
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
