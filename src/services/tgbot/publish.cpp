/*
 * Hands the connected client to conf::Bot and to the listeners. The listeners are copied under the
 * lock and called after its release, so one may call OnPublished itself; one registered later
 * hears only of later clients.
 */
#include <mutex>
#include <vector>

#include "conf/handles.h"
#include "services/tgbot/tgbot.h"

namespace services::tgbot {
namespace {

std::mutex mu;
std::vector<std::function<void(const std::shared_ptr<BotAPI>&)>> listeners;

}  // namespace

void Publish(std::shared_ptr<BotAPI> api) {
  std::vector<std::function<void(const std::shared_ptr<BotAPI>&)>> tell;
  {
    std::lock_guard lock(mu);
    conf::Bot.store(api);
    tell = listeners;
  }
  for (auto& f : tell) f(api);
}

void OnPublished(std::function<void(const std::shared_ptr<BotAPI>&)> f) {
  std::lock_guard lock(mu);
  listeners.push_back(std::move(f));
}

}  // namespace services::tgbot
