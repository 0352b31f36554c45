// craftgram-tool telegram [SECONDS]: checks the Telegram settings the service
// would use (environment and .env) without starting it, and shows the chats
// that message the bot and the forum topic of each message, so that an admin
// can find GROUP_ID and GROUP_TOPIC. It never confirms an update: a service
// that is stopped finds every command still waiting when it starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "conf/dotenv.h"
#include "conf/settings.h"
#include "services/tgbot/tgbot.h"
#include "tool/commands.h"

namespace tool {

namespace {

constexpr int kDefaultSeconds = 60;
// A long poll never runs past the end of the listening time by more than this.
constexpr int kPollSlice = 10;
// At most one getUpdates in this time.
constexpr std::chrono::seconds kPollSpacing{1};

std::string chatName(const services::tgbot::Message& m) {
  if (!m.chat.title.empty()) return m.chat.title;
  if (m.from) return m.from->userName.empty() ? m.from->firstName : "@" + m.from->userName;
  return "";
}

}  // namespace

int telegramCommand(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  if (argc > 2) {
    std::fprintf(stderr, "usage: craftgram-tool telegram [SECONDS]\n");
    return 2;
  }
  if (argc == 2) {
    try {
      size_t used = 0;
      seconds = std::stoi(argv[1], &used);
      if (used != std::string(argv[1]).size() || seconds < 0) throw std::invalid_argument("");
    } catch (const std::exception&) {
      std::fprintf(stderr, "telegram: SECONDS must be a whole number of seconds, not %s\n", argv[1]);
      return 2;
    }
  }

  (void)conf::LoadDotEnv(".env");
  conf::botSettings settings;
  conf::ReadEnv(settings);
  if (settings.BotToken.empty()) {
    std::fprintf(stderr, "telegram: BOT_TOKEN is not set (environment or .env)\n");
    return 1;
  }
  // The same steps as the service: HTTP_PROXY read as a URL, then getMe
  // through it. Error texts come masked from the client.
  auto api = services::tgbot::Connect(settings.HTTPProxy, settings.BotToken, services::tgbot::BaseURL());
  if (!api) {
    std::fprintf(stderr, "telegram: %s\n", api.error().text().c_str());
    return 1;
  }
  const services::tgbot::User me = (*api)->Self();
  std::printf("bot: %s (@%s, id %lld)\n", me.firstName.c_str(), me.userName.c_str(), static_cast<long long>(me.id));
  if (me.canReadAllGroupMessages) {
    std::printf("reads all group messages: yes (privacy mode is off)\n");
  } else {
    std::printf("reads all group messages: no (privacy mode is on: the bot sees commands and replies to it; "
                "that is enough for the bridge)\n");
  }
  if (settings.GroupID != 0) std::printf("GROUP_ID is set to %lld\n", static_cast<long long>(settings.GroupID));
  if (settings.GroupTopic != 0) {
    std::printf("GROUP_TOPIC is set to %lld\n", static_cast<long long>(settings.GroupTopic));
  }
  std::printf("listening for %d s: send a message in the group (or to the bot) to see its chat id\n", seconds);
  std::fflush(stdout);

  // Updates are only looked at, never confirmed: getUpdates goes without
  // an offset, so that what waits for a stopped service stays for it. What
  // waits comes back at every call, at once: the calls are paced, at most
  // one a second, whatever time is left.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::set<long long> shown;
  std::set<int64_t> seen;
  int failures = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const auto callAt = now;
    const auto left = std::chrono::ceil<std::chrono::seconds>(end - now).count();
    auto updates = (*api)->GetUpdates(0, static_cast<int>(std::clamp<long long>(left, 1, kPollSlice)));
    if (!updates) {
      std::fprintf(stderr, "telegram: %s\n", updates.error().text().c_str());
      if (++failures >= 3) return 1;
    } else {
      failures = 0;
      for (const auto& u : *updates) {
        if (!u.message || !seen.insert(u.updateID).second) continue;
        const auto& m = *u.message;
        if (shown.insert(static_cast<long long>(m.chat.id)).second) {
          std::printf("chat %lld (%s) \"%s\"\n", static_cast<long long>(m.chat.id), m.chat.type.c_str(),
                      chatName(m).c_str());
        }
        // Forum topics: the id GROUP_TOPIC takes; General has none.
        if (m.isTopicMessage && m.threadID > 1) {
          std::printf("  message %lld: topic %lld (GROUP_TOPIC=%lld)\n", static_cast<long long>(m.messageID),
                      static_cast<long long>(m.threadID), static_cast<long long>(m.threadID));
        } else if (m.chat.type != "private") {
          std::printf("  message %lld: no topic (General)\n", static_cast<long long>(m.messageID));
        }
        std::fflush(stdout);
      }
    }
    std::this_thread::sleep_until(std::min(callAt + kPollSpacing, end));
  }
  std::printf("done: %zu chat(s) seen\n", shown.size());
  return 0;
}

}  // namespace tool
