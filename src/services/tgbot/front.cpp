#include <cstdlib>

#include "base/go.h"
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

}  // namespace services::tgbot
