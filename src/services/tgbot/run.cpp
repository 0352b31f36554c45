#include "log/log.h"
#include "services/tgbot/tgbot.h"

namespace services::tgbot {

void Run(const conf::botSettings& s, const Group& group, ::utils::database::DB& store, Hooks hooks) {
  auto api = Connect(s.HTTPProxy, s.BotToken, BaseURL());
  if (!api) logging::Panic(api.error().text());
  if (hooks.connected) hooks.connected(*api);
  logging::Printf("Authorized on account {}", (*api)->Self().userName);

  auto front = std::make_shared<const Front>(Front{.groupID = group.Configured(),
                                                   .currentGroup = [&group] { return group.ID(); },
                                                   .groupTopic = s.GroupTopic,
                                                   .botName = (*api)->Self().userName,
                                                   .answer = std::move(hooks.answer),
                                                   .talk = std::move(hooks.talk),
                                                   .players = std::move(hooks.players),
                                                   .store = &store});
  auto poller = std::make_shared<UpdatePoller>(*api);
  poller->Start();
  if (hooks.polling) hooks.polling(poller);
  Serve(std::move(front), *poller);
  logging::Panic("telegram: the update poller stopped");
}

}  // namespace services::tgbot
