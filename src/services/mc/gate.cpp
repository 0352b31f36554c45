#include <chrono>
#include <mutex>
#include <thread>

#include "bot/playerlist/playerlist.h"
#include "conf/conf.h"
#include "log/log.h"
#include "models/user.h"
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

void HandleJoinGame(const std::string& name) {
  models::User user;
  if (base::Result<models::User> found = models::GetUserByMCName(name); found) {
    user = *found;
  } else {
    logging::Error("get user name error: " + found.error().text());
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  GateAction action = gateAction(user.Status);
  SendMsgToPlayer(std::string(action.notice), name);
  if (action.kickAfterSeconds < 0) return;
  std::this_thread::sleep_for(std::chrono::seconds(action.kickAfterSeconds));
  (void)sendCommand("kick " + name);
}

void kickRun() {
  std::shared_ptr<bot::playerlist::PlayerList> players = conf::PlayerList.load();
  if (!players) return;
  // Names are copied under the list's lock, which is released before any
  // lookup or command.
  std::vector<std::string> names = players->Names();
  const std::string& bot = conf::botSettingsInstance.MCBotName;
  for (const std::string& name : names) {
    if (name == bot) continue;
    base::Result<models::User> user = models::GetUserByMCName(name);
    if (user && user->Status == models::StatusBound) continue;
    if (!user && !user.error().is(models::kRecordNotFound)) {
      logging::Error("get user name error: " + user.error().text());
    }
    (void)sendCommand("kick " + name);
  }
}

void CronKick() {
  // One job for the whole process: it always works on the current session
  // through the handles, so later game starts need none of their own.
  static std::once_flag once;
  std::call_once(once, [] { ::utils::CronStart(kickRun); });
}

}  // namespace services::mc
