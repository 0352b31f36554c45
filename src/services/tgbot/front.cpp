#include <cstdlib>

#include "services/tgbot/tgbot.h"

namespace services::tgbot {

std::string BaseURL() {
  const char* v = std::getenv("BOT_API_URL");
  if (v == nullptr || *v == '\0') return std::string(kDefaultBaseURL);
  return v;
}

base::Result<std::shared_ptr<BotAPI>> Connect(const std::string& proxy, const std::string& token,
                                              const std::string& baseURL) {
  auto url = ParseProxyURL(proxy);
  if (!url) return base::Error(url.error().text() + std::string(kBadProxy));
  auto api = BotAPI::New({.token = token, .baseURL = baseURL, .proxy = std::move(*url)});
  if (auto me = api->GetMe(); !me) return me.error();
  return api;
}

void Serve(std::shared_ptr<const Front> front, UpdatePoller& poller) {
  // One update after the other on this thread: commands and /talk lines
  // reach the game in the group's order, and a burst of updates waits in the
  // poller's bounded queue instead of starting work of its own.
  uint64_t staleTalks = 0;
  while (auto u = poller.Next()) {
    // Stopping: what is not handled yet is left unconfirmed, for the next run.
    if (poller.Stopping()) {
      poller.Abandon();
      continue;
    }
    if (u->message && HandleMessage(*front, *u->message, u->arrivedUnix) == Handled::StaleTalk) ++staleTalks;
    if (u->lastOfBatch && staleTalks > 0) {
      int64_t group = front->currentGroup ? front->currentGroup() : front->groupID;
      if (front->answer) front->answer(group, StaleTalksNotice(staleTalks), front->groupTopic);
      staleTalks = 0;
    }
    poller.Handled(u->updateID);
  }
}

}  // namespace services::tgbot
