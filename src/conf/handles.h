// The process-wide handles: the current game session's objects and the Bot
// API client, replaced whole by their owners and read by every other task.
#pragma once

#include <atomic>
#include <memory>

// The handle types belong to other modules; conf only needs their names.
namespace bot {
class Client;
namespace basic { class Player; }
namespace playerlist { class PlayerList; }
namespace msg { class Manager; }
namespace screen { class Manager; }
}  // namespace bot
namespace services::tgbot {
class BotAPI;  // the Telegram Bot API client
}  // namespace services::tgbot

namespace conf {

// Process-wide handles: published whole, empty until set. Readers load once
// and keep the pointer for the duration of their work.
inline std::atomic<std::shared_ptr<bot::Client>> Client;
inline std::atomic<std::shared_ptr<bot::basic::Player>> Player;
inline std::atomic<std::shared_ptr<bot::playerlist::PlayerList>> PlayerList;
inline std::atomic<std::shared_ptr<bot::msg::Manager>> ChatHandler;
inline std::atomic<std::shared_ptr<bot::screen::Manager>> ScreenManager;
inline std::atomic<std::shared_ptr<services::tgbot::BotAPI>> Bot;

}  // namespace conf
