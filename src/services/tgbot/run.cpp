#include <cstdlib>

#include "base/go.h"
#include "conf/conf.h"
#include "log/log.h"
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
  while (auto u = poller.Next()) {
    if (!u->message) continue;
    base::go([front, m = std::move(*u->message)] { HandleMessage(*front, m); });
  }
}

void Run(std::function<base::Error(const std::string&)> send) {
  const conf::botSettings& s = conf::botSettingsInstance;
  auto api = Connect(s.HTTPProxy, s.BotToken, BaseURL());
  if (!api) logging::Panic(api.error().text());
  conf::Bot.store(*api);
  logging::Printf("Authorized on account {}", (*api)->Self().userName);

  auto front = std::make_shared<const Front>(Front{
      .api = *api, .groupID = s.GroupID, .talk = std::move(send), .players = CurrentPlayers});
  auto poller = std::make_shared<UpdatePoller>(*api);
  poller->Start();
  Serve(std::move(front), *poller);
  logging::Panic("telegram: the update poller stopped");
}

}  // namespace services::tgbot
