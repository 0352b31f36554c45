// The Telegram Bot API client: getMe, getUpdates and sendMessage as
// form-encoded POSTs to <base>/bot<token>/<method>, every one of them through
// the configured proxy. Error texts never carry the token or the proxy
// password: both are replaced before an error leaves this client.
#pragma once

#include <cstdint>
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
  std::string userName;  // empty when the user has none
};

struct Chat {
  int64_t id = 0;
  std::string type;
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
// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);
// Go's url.Values.Encode: keys sorted, QueryEscape on keys and values.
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

  User Self() const;
  std::size_t Buffer() const { return kUpdateQueueSize; }
  // The text with the token and the proxy password replaced.
  std::string Mask(std::string_view text) const;

 private:
  struct Handle;
  explicit BotAPI(Options opts);
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);
  // POSTs the form and hands the response body to `decode` while the
  // connection's buffer is still held.
  template <class Decode>
  base::Error post(std::string_view method, Form form, Decode&& decode);

  Options opts_;
  base::Result<CurlProxy> proxy_;
  std::vector<std::string> secrets_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  User self_;
};

}  // namespace services::tgbot
