// The process-wide handles of the current game session's objects, replaced
// whole by their owner and read by every other task. The Telegram side holds
// its objects instead (see services/run.cpp).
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

namespace conf {

// Process-wide handles: published whole, empty until set. Readers load once
// and keep the pointer for the duration of their work.
inline std::atomic<std::shared_ptr<bot::Client>> Client;
inline std::atomic<std::shared_ptr<bot::basic::Player>> Player;
inline std::atomic<std::shared_ptr<bot::playerlist::PlayerList>> PlayerList;
inline std::atomic<std::shared_ptr<bot::msg::Manager>> ChatHandler;
inline std::atomic<std::shared_ptr<bot::screen::Manager>> ScreenManager;

}  // namespace conf
