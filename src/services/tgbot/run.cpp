#include "conf/handles.h"
#include "conf/settings.h"
#include "log/log.h"
#include "services/tgbot/group.h"
#include "services/tgbot/tgbot.h"

namespace services::tgbot {

void Run(Hooks hooks) {
  const conf::botSettings& s = conf::botSettingsInstance;
  auto api = Connect(s.HTTPProxy, s.BotToken, BaseURL());
  if (!api) logging::Panic(api.error().text());
  Publish(*api);
  logging::Printf("Authorized on account {}", (*api)->Self().userName);

  auto front = std::make_shared<const Front>(Front{.groupID = s.GroupID,
                                                   .currentGroup = GroupID,
                                                   .groupTopic = s.GroupTopic,
                                                   .botName = (*api)->Self().userName,
                                                   .answer = std::move(hooks.answer),
                                                   .talk = std::move(hooks.talk),
                                                   .players = std::move(hooks.players)});
  auto poller = std::make_shared<UpdatePoller>(*api);
  poller->Start();
  Serve(std::move(front), *poller);
  logging::Panic("telegram: the update poller stopped");
}

}  // namespace services::tgbot
