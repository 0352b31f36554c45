// The Telegram Bot API client: getMe, getUpdates and sendMessage as
// form-encoded POSTs to <base>/bot<token>/<method>, every one of them through
// the configured proxy. Error texts never carry the token or the proxy
// password: both are replaced before an error leaves this client.
#pragma once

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
// sendMessage calls the outbox keeps going at once, and how many may wait.
inline constexpr int kParallelSends = 8;
inline constexpr std::size_t kOutboxSize = 1 << 16;

// The envelope said ok:false; the error text is its description.
inline constexpr base::Kind kAPIError{"telegram: request refused"};
struct APIError {
  int64_t code = 0;
  std::string description;
};

struct User {
  int64_t id = 0;
  bool isBot = false;
  std::string firstName;
  std::string lastName;  // empty when the user has none
  std::string userName;  // empty when the user has none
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
};

struct Update {
  int64_t updateID = 0;
  std::optional<Message> message;  // other kinds of update are not kept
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
// kAPIError whose text is the description.
base::Error DecodeResponse(std::string_view body);
base::Result<User> DecodeGetMe(std::string_view body);
base::Result<std::vector<Update>> DecodeGetUpdates(std::string_view body);

class BotAPI {
 public:
  struct Options {
    std::string token;
    std::string baseURL{kDefaultBaseURL};
    ProxyURL proxy;
  };

  // A client that has not called getMe yet.
  static std::shared_ptr<BotAPI> New(Options opts);
  ~BotAPI();
  BotAPI(const BotAPI&) = delete;
  BotAPI& operator=(const BotAPI&) = delete;

  // getMe; on success the account is kept as Self().
  base::Result<User> GetMe();
  // getUpdates with timeout (seconds) and allowed_updates=null; the offset
  // only when it is not 0.
  base::Result<std::vector<Update>> GetUpdates(int64_t offset, int timeoutSeconds);
  // sendMessage: chat_id unless 0, text unless empty, entities=null.
  base::Error SendMessage(int64_t chatID, std::string_view text);

  // The same sendMessage without waiting for it. A single sender thread
  // keeps up to kParallelSends of them going over one curl multi handle, so
  // a burst of posts costs one wake-up for several answers rather than a
  // blocked thread per post. `done` (may be null) gets the call's error on
  // that thread; it is a plain function, so that a waiting message costs
  // little more than its text. Messages start in the order they were queued; their
  // answers may come in any order. Returns false, and never calls `done`,
  // when kOutboxSize messages are already waiting. Waiting messages are
  // dropped when the client is destroyed.
  using SendDone = void (*)(const base::Error&);
  bool SendMessageAsync(int64_t chatID, std::string_view text, SendDone done);

  User Self() const;
  std::size_t Buffer() const { return kUpdateQueueSize; }
  // The text with the token and the proxy password replaced.
  std::string Mask(std::string_view text) const;

 private:
  struct Handle;
  struct Outbox;
  explicit BotAPI(Options opts);
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);
  std::string urlFor(std::string_view method) const;
  base::Error failure(const std::string& url, std::string_view what) const;
  // Points the handle at its url and fields for the next transfer.
  void prepare(Handle& h);
  // The error of a finished transfer (curl's result code), after `decode`
  // has seen the response body.
  base::Error conclude(Handle& h, int code, const std::function<base::Error(std::string_view)>& decode);
  // POSTs the form and hands the response body to `decode` while the
  // connection's buffer is still held.
  base::Error post(std::string_view method, Form form, const std::function<base::Error(std::string_view)>& decode);
  static Form sendMessageForm(int64_t chatID, std::string text);

  Options opts_;
  base::Result<CurlProxy> proxy_;
  std::vector<std::string> secrets_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  User self_;

  // Started by the first SendMessageAsync; declared last so that its thread
  // ends before anything it uses goes away.
  std::once_flag outboxStarted_;
  std::unique_ptr<Outbox> outbox_;
};

}  // namespace services::tgbot
