// The Telegram Bot API client: getMe, getUpdates and sendMessage as
// form-encoded POSTs to <base>/bot<token>/<method>, every one of them through
// the configured proxy. Error texts never carry the token or the proxy
// password: both are replaced before an error leaves this client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "services/tgbot/proxy.h"

namespace services::tgbot {

// Replaces the bot token in error texts.
inline constexpr std::string_view kTokenPlaceholder = "<BOT_TOKEN>";
// The public Bot API.
inline constexpr std::string_view kDefaultBaseURL = "https://api.telegram.org";
// How many updates the poller may hold before it waits.
inline constexpr std::size_t kUpdateQueueSize = 100;
// Time limits of a request: getUpdates may take its long-poll timeout plus
// the grace, every other call the request limit; setting up a connection
// (proxy included) the connect limit.
inline constexpr std::chrono::seconds kPollGrace{15};
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::chrono::seconds kConnectLimit{15};

// The envelope said ok:false; the error text is its description.
inline constexpr base::Kind kAPIError{"telegram: request refused"};
struct APIError {
  int64_t code = 0;
  std::string description;
  int64_t retryAfter = 0;  // parameters.retry_after of a 429, in seconds
  int64_t migrateTo = 0;   // parameters.migrate_to_chat_id: the group became this supergroup
};
// The request did not get a Bot API answer: a transport error, a time limit,
// or an answer that is not the Bot API's JSON (a proxy's error page).
inline constexpr base::Kind kTransportError{"telegram: no answer"};
// The client was told to stop polling.
inline constexpr base::Kind kPollingStopped{"telegram: polling stopped"};

struct User {
  int64_t id = 0;
  bool isBot = false;
  std::string firstName{};
  std::string lastName{};  // empty when the user has none
  std::string userName{};  // empty when the user has none
  bool canReadAllGroupMessages = false;  // getMe: privacy mode off
};

struct Chat {
  int64_t id = 0;
  std::string type;
  std::string title;  // groups and channels
};

struct MessageEntity {
  std::string type;
  int64_t offset = 0;
  int64_t length = 0;
};

struct Message {
  int64_t messageID = 0;
  std::optional<User> from;
  Chat chat;
  std::string text;
  std::vector<MessageEntity> entities;
  int64_t date = 0;           // Unix time it was sent
  int64_t threadID = 0;       // message_thread_id
  bool isTopicMessage = false;  // sent in a forum topic (threadID names it)
};

struct Update {
  int64_t updateID = 0;
  std::optional<Message> message;  // other kinds of update are not kept
  // Set when this update could not be decoded (message is then empty); the
  // other updates of its batch are not affected.
  base::Error error;
  // Set by the poller: when its batch arrived (Unix time), and whether it is
  // the last update of that batch.
  int64_t arrivedUnix = 0;
  bool lastOfBatch = false;
};

// getChat's answer, as far as the client reads it.
struct ChatInfo {
  int64_t id = 0;
  std::string type;   // "group", "supergroup", "private", "channel"
  std::string title;  // groups and channels
  bool isForum = false;
};

// getChatMember's answer. canSendMessages is only given for "restricted"
// members; every other status leaves it true.
struct ChatMember {
  std::string status;  // "creator", "administrator", "member", "restricted", "left", "kicked"
  User user;
  bool canSendMessages = true;
};

// Detail of a refused call about a group that became a supergroup
// (parameters.migrate_to_chat_id of the answer): the supergroup's id.
struct ChatMigrated {
  int64_t newID = 0;
};

// Form fields of one call, sent in key order.
using Form = std::vector<std::pair<std::string, std::string>>;
// Form encoding of one key or value (application/x-www-form-urlencoded):
// letters, digits and - _ . ~ stay, a blank becomes +, every other byte %XX
// in upper-case hex.
std::string QueryEscape(std::string_view s);
// The whole form body: pairs sorted by key, key=value joined by &, each
// side encoded by QueryEscape.
std::string EncodeForm(Form form);

// Response bodies: the envelope ({"ok":..., "result":..., "description":...})
// and, for getMe and getUpdates, its result. ok:false gives an error of kind
// kAPIError whose text is the description. getUpdates is decoded update by
// update: one that cannot be read keeps only its update_id and its error;
// only an envelope or an update_id that cannot be read fails the batch.
base::Error DecodeResponse(std::string_view body);
base::Result<User> DecodeGetMe(std::string_view body);
base::Result<std::vector<Update>> DecodeGetUpdates(std::string_view body);
// getChat and getChatMember; a refusal that names a migration carries
// ChatMigrated besides APIError.
base::Result<ChatInfo> DecodeGetChat(std::string_view body);
base::Result<ChatMember> DecodeGetChatMember(std::string_view body);

class BotAPI {
 public:
  struct Options {
    std::string token;
    std::string baseURL{kDefaultBaseURL};
    ProxyURL proxy;
    std::chrono::milliseconds pollGrace = kPollGrace;
    std::chrono::milliseconds requestLimit = kRequestLimit;
    std::chrono::milliseconds connectLimit = kConnectLimit;
  };

  // A client that has not called getMe yet.
  static std::shared_ptr<BotAPI> New(Options opts);
  ~BotAPI();
  BotAPI(const BotAPI&) = delete;
  BotAPI& operator=(const BotAPI&) = delete;

  // getMe; on success the account is kept as Self().
  base::Result<User> GetMe();
  // getUpdates with timeout (seconds) and allowed_updates=["message"]; the
  // offset only when it is not 0.
  base::Result<std::vector<Update>> GetUpdates(int64_t offset, int timeoutSeconds);
  // Tells Telegram that every update before `offset` is handled (getUpdates
  // without waiting, limit 1; what it returns stays unconfirmed). Works after
  // StopPolling as well: it is how a stopping service confirms its last
  // updates. It takes at most `limit` (0: the request limit).
  base::Error ConfirmUpdates(int64_t offset, std::chrono::milliseconds limit = {});
  // sendMessage: chat_id unless 0, text unless empty, entities=null, and
  // message_thread_id for a forum topic other than General (id 1).
  base::Error SendMessage(int64_t chatID, std::string_view text, int64_t threadID = 0);
  // getChat, getChatMember, and sendChatAction (message_thread_id unless 0):
  // what a setup check asks about the group.
  base::Result<ChatInfo> GetChat(int64_t chatID);
  base::Result<ChatMember> GetChatMember(int64_t chatID, int64_t userID);
  base::Error SendChatAction(int64_t chatID, int64_t threadID, std::string_view action);

  // Ends long polling for good: a getUpdates in flight returns at once and
  // every later one fails without a request, both with kPollingStopped.
  void StopPolling();
  bool PollingStopped() const { return pollingStopped_; }

  User Self() const;
  std::size_t Buffer() const { return kUpdateQueueSize; }
  // The text with the token and the proxy password replaced.
  std::string Mask(std::string_view text) const;

 private:
  friend class Sender;
  struct Handle;
  explicit BotAPI(Options opts);
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);
  std::string urlFor(std::string_view method) const;
  base::Error failure(const std::string& url, std::string_view what, const base::Kind* kind = nullptr) const;
  // Points the handle at its url and fields for the next transfer, which
  // may take `limit`; a polling transfer is ended by StopPolling.
  void prepare(Handle& h, std::chrono::milliseconds limit, bool polling = false);
  // The error of a finished transfer (curl's result code), after `decode`
  // has seen the response body.
  base::Error conclude(Handle& h, int code, const std::function<base::Error(std::string_view)>& decode);
  // POSTs the form and hands the response body to `decode` while the
  // connection's buffer is still held.
  base::Error post(std::string_view method, Form form, const std::function<base::Error(std::string_view)>& decode,
                   std::chrono::milliseconds limit, bool polling = false);
  // POSTs the form and decodes the answer's result with `decode`.
  template <class T>
  base::Result<T> fetch(std::string_view method, Form form, base::Result<T> (*decode)(std::string_view));
  static Form sendMessageForm(int64_t chatID, std::string text, int64_t threadID = 0);

  Options opts_;
  base::Result<CurlProxy> proxy_;
  std::vector<std::string> secrets_;

  std::atomic<bool> pollingStopped_{false};

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  User self_;
};

template <class T>
base::Result<T> BotAPI::fetch(std::string_view method, Form form, base::Result<T> (*decode)(std::string_view)) {
  T out;
  base::Error err = post(method, std::move(form), [&](std::string_view body) {
    base::Result<T> r = decode(body);
    if (!r) return r.error();
    out = std::move(*r);
    return base::Error();
  }, opts_.requestLimit);
  if (!err.ok()) return err;
  return out;
}

}  // namespace services::tgbot
