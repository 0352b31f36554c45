/*
 * Reads the current player names from the list published in conf; an unset list gives no names.
 */
#include "bot/playerlist/playerlist.h"
#include "conf/conf.h"
#include "services/tgbot/tgbot.h"

namespace services::tgbot {

std::vector<std::string> CurrentPlayers() {
  std::shared_ptr<bot::playerlist::PlayerList> pl = conf::PlayerList.load();
  if (!pl) return {};
  return pl->Names();
}

}  // namespace services::tgbot
