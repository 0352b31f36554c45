// Settings and the process-wide handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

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

struct botSettings {
  std::string HTTPProxy;  // HTTP_PROXY
  std::string BotToken;   // BOT_TOKEN
  std::string MCServer;   // MC_SERVER
  std::string MCBotName;  // MC_BOT_NAME
  int64_t GroupID = 0;    // GROUP_ID
  std::string DBPath;     // DB_PATH
  // Optional settings beyond the six.
  int GroupRate = 20;       // GROUP_RATE: messages per minute to a chat; 0 turns pacing off
  std::string MetricsAddr;  // METRICS_ADDR: host:port of the /metrics endpoint; empty: none
};

// Filled once at start-up, before any other thread exists; read without locking.
inline botSettings botSettingsInstance;

// Process-wide handles: published whole, empty until set. Readers load once
// and keep the pointer for the duration of their work.
inline std::atomic<std::shared_ptr<bot::Client>> Client;
inline std::atomic<std::shared_ptr<bot::basic::Player>> Player;
inline std::atomic<std::shared_ptr<bot::playerlist::PlayerList>> PlayerList;
inline std::atomic<std::shared_ptr<bot::msg::Manager>> ChatHandler;
inline std::atomic<std::shared_ptr<bot::screen::Manager>> ScreenManager;
inline std::atomic<std::shared_ptr<services::tgbot::BotAPI>> Bot;

// ---- .env ----------------------------------------------------------------

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file. The variables come in file order, one entry
// per name (a later statement replaces the value of an earlier one in place).
base::Result<EnvVars> ParseDotEnv(std::string_view text);

// Loads the file: a missing or unreadable file does nothing and returns an
// error; a malformed file applies nothing and returns the parse error;
// otherwise each variable is set unless the environment already has it (even
// empty).
base::Error LoadDotEnv(const std::string& path = ".env");

// ---- environment ------------------------------------------------------------

// An integer in the syntax of GROUP_ID: optional sign; 0x/0X hex, 0b/0B binary,
// 0o/0O or a bare leading 0 octal, else decimal; `_` between digits.
base::Result<int64_t> ParseInt(std::string_view s);

// Reads the six variables and the optional ones into `out`. Each variable is
// read on its own: a variable that is not set leaves its field unchanged, and
// a malformed GROUP_ID is written to the structured log at level error and
// leaves GroupID unchanged. GROUP_RATE must be a non-negative integer; any
// other value is logged at level error and the default stays.
void ReadEnv(botSettings& out);

}  // namespace conf
