#include <chrono>
#include <mutex>
#include <optional>

#include "bot/playerlist/playerlist.h"
#include "conf/handles.h"
#include "conf/settings.h"
#include "log/log.h"
#include "models/user.h"
#include "services/chatline/name.h"
#include "services/mc/mc.h"
#include "utils/cron.h"

namespace services::mc {

GateAction gateAction(int64_t status) {
  switch (status) {
    case models::StatusBound:
      return {"欢迎回来！", -1};
    case models::StatusBanned:
      // A banned player is told so and removed like an unbound one.
      return {"你已被封禁，如有疑问请联系管理员。", 5};
    case 0:
      return {"你还没有绑定 Telegram 哦, 5秒后你将会被踢出。请在群组中发送 /bind <你的 MC 用户名> 进行绑定。", 5};
    default:
      return {"未知错误，请联系管理员，你将被踢出", 3};
  }
}

namespace {

// "kick <name>", for a name a player can have; the result is not examined.
void kick(const std::string& name) {
  if (chatline::ValidPlayerName(name)) (void)sendCommand("kick " + name);
}

// The status that decides a player's fate, or nothing when the store could
// not say: a database error never counts as "not bound".
std::optional<int64_t> statusOf(const std::string& name) {
  base::Result<models::User> user = models::GetUserByMCName(name);
  if (user) return user->Status;
  logging::WithField("player", name).Error("get user name error: " + user.error().text());
  if (user.error().is(models::kRecordNotFound)) return 0;
  return std::nullopt;
}

}  // namespace

void HandleJoinGame(const std::string& name) {
  if (!chatline::ValidPlayerName(name) || chatline::SamePlayer(name, conf::botSettingsInstance.MCBotName)) return;
  std::optional<int64_t> status = statusOf(name);
  if (!status) return;
  GateAction action = gateAction(*status);
  ::utils::After(std::chrono::seconds(3), [action, name] {
    SendMsgToPlayer(std::string(action.notice), name);
    if (action.kickAfterSeconds < 0) return;
    ::utils::After(std::chrono::seconds(action.kickAfterSeconds), [name] { kick(name); });
  });
}

void kickRun() {
  std::shared_ptr<bot::playerlist::PlayerList> players = conf::PlayerList.load();
  if (!players) return;
  // Names are copied under the list's lock, which is released before any
  // lookup or command.
  std::vector<std::string> names = players->Names();
  const std::string& bot = conf::botSettingsInstance.MCBotName;
  for (const std::string& name : names) {
    if (name == bot || !chatline::ValidPlayerName(name)) continue;
    base::Result<models::User> user = models::GetUserByMCName(name);
    if (user && user->Status == models::StatusBound) continue;
    if (!user && !user.error().is(models::kRecordNotFound)) {
      // The next run decides again.
      logging::WithField("player", name).Error("get user name error: " + user.error().text());
      continue;
    }
    kick(name);
  }
}

void CronKick() {
  // One job for the whole process: it always works on the current session
  // through the handles, so later game starts need none of their own.
  static std::once_flag once;
  std::call_once(once, [] { ::utils::CronStart(kickRun); });
}

}  // namespace services::mc
