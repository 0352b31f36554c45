// The bot's Microsoft account in the service: read again before every login,
// renewed when its tokens or chat key fall due, before a login and in the
// middle of play. Without an account file the bot logs in with its offline
// identity, as before.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/endpoints.h"
#include "account/file.h"
#include "base/error.h"
#include "base/result.h"
#include "bot/msg/chat_session.h"
#include "conf/settings.h"

namespace services::mc {

// Told to the group once when the account's sign-in is refused after the bot
// has been in game; re-logins go on and read the file again.
inline constexpr std::string_view kAccountLostLine = "游戏账号登录已失效，请运行 craftgram-tool login 重新登录";

class AccountKeeper {
 public:
  explicit AccountKeeper(const conf::botSettings& settings);

  // Before a login: the account file read again, with whatever is due renewed
  // and saved. Empty when there is no account file. A refused refresh token
  // carries account::kInvalidGrant.
  base::Result<std::optional<account::Account>> ForLogin();

  // In play: renews what has fallen due and returns the account when the
  // chat key changed; empty when nothing changed.
  base::Result<std::optional<account::Account>> RenewDue();

  // Milliseconds since the epoch at which something next falls due (the game
  // token's renewal or the key's refreshedAfter); 0 without an account.
  int64_t NextDueMs() const;

  // True the first time since the last good renewal: say kAccountLostLine.
  bool FirstLoss();

  const account::Endpoints& Endpoints() const { return endpoints_; }
  const base::Error& SettingsError() const { return settingsError_; }

 private:
  base::Result<account::Account> renewLocked(account::Account a, int64_t now);

  const std::string path_;
  account::Endpoints endpoints_;
  base::Error settingsError_;
  mutable std::mutex mu_;
  std::optional<account::Account> current_;
  bool lossTold_ = false;
};

struct Session;
// The chat key of an account, as the chat manager takes it.
bot::msg::ChatKey ChatKeyOf(const account::Account& a);
// On the game task at join, when the session has a chat key: starts the chat
// session and keeps key and tokens fresh while the session lasts (with its
// server's account keeper, on its server's timers), starting a new chat
// session whenever the key is renewed.
void StartChatSession(const std::shared_ptr<Session>& s);

}  // namespace services::mc
