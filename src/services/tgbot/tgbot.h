// The Telegram front: creates the Bot API client, hands it to those who post,
// and runs the commands of every message update, forever.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "services/tgbot/botapi.h"
#include "conf/settings.h"
#include "services/tgbot/command.h"
#include "services/tgbot/group.h"
#include "services/tgbot/poller.h"

namespace services::tgbot {

inline constexpr std::string_view kBadProxy = "HTTP_PROXY environment variable is not set correctly";

// The Bot API base address: BOT_API_URL when it is set and not empty, else
// the public Bot API.
std::string BaseURL();

// Steps before polling: reads HTTP_PROXY as a URL, creates the client and
// calls getMe. An error's text is the exact plain-log line of the failure.
base::Result<std::shared_ptr<BotAPI>> Connect(const std::string& proxy, const std::string& token,
                                              const std::string& baseURL);

// Takes updates from the poller forever (until it is stopped) and runs the
// handler of every message on the calling thread, one after the other; each
// update is confirmed to the poller once it is handled. Once the client
// stops polling (the service is stopping) nothing more is handled: what is
// left is read again after the restart. For each batch that held stale
// /talk commands, the group is told once how many were not sent.
void Serve(std::shared_ptr<const Front> front, UpdatePoller& poller);

// What the front is given by the rest of the service.
struct Hooks {
  // /talk: the game's chat sender.
  std::function<base::Error(const std::string&)> talk;
  // Command answers, through the posting interface, to a chat and its
  // forum topic (0: none).
  std::function<void(int64_t chatID, std::string_view text, int64_t threadID)> answer;
  // /list: the names in the current game session's player list.
  std::function<std::vector<std::string>()> players;
  // Given the client once it exists (the posting interface waits for it).
  std::function<void(const std::shared_ptr<BotAPI>&)> connected;
  // Given the update poller once it runs (the orderly stop ends it).
  std::function<void(const std::shared_ptr<UpdatePoller>&)> polling;
};

// The front, on the calling thread, with the settings read at start-up, the
// group the service serves and the binding store of /bind and /unbind (both
// kept by the caller for the life of the process). Never returns: a proxy
// setting that is not a URL or a failed getMe ends the process with exit
// status 2.
[[noreturn]] void Run(const conf::botSettings& settings, const Group& group, ::utils::database::DB& store,
                      Hooks hooks);

}  // namespace services::tgbot
