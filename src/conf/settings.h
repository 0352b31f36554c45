// The settings: read once at start-up from the environment, then handed down
// as a value to whoever needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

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
  int64_t GroupTopic = 0;   // GROUP_TOPIC: message_thread_id of a forum topic; 0: none
  // MC_PASSWORD: the bot's password for the server's login plugin; empty:
  // none. Never logged, posted or shown.
  std::string MCPassword;
  std::string MCLangFile;  // MC_LANG_FILE: the game's language JSON; empty: built-in English
  // The Microsoft account of an online-mode server (see account/endpoints.h).
  std::string AccountFile = "account.json";  // MC_ACCOUNT_FILE
  std::string MSAURL;         // MSA_URL; empty: the real service
  std::string XBLURL;         // XBL_URL
  std::string XSTSURL;        // XSTS_URL
  std::string MCServicesURL;  // MC_SERVICES_URL
  std::string MCSessionURL;   // MC_SESSION_URL
  std::string MSAClientID;    // MSA_CLIENT_ID
  std::string MCAuthProxy;    // MC_AUTH_PROXY: empty: direct
};

// Why a password cannot be typed as a login plugin's command argument, or
// nothing when it can: plugins split their arguments at blanks, and the
// server refuses control characters and lines over 256 characters.
std::optional<std::string> PasswordProblem(std::string_view password);

// An integer in the syntax of GROUP_ID: optional sign; 0x/0X hex, 0b/0B binary,
// 0o/0O or a bare leading 0 octal, else decimal; `_` between digits.
base::Result<int64_t> ParseInt(std::string_view s);

// Reads the six variables and the optional ones into `out`. Each variable is
// read on its own: a variable that is not set leaves its field unchanged, and
// a malformed GROUP_ID is written to the structured log at level error and
// leaves GroupID unchanged. GROUP_RATE must be a non-negative integer; any
// other value is logged at level error and the default stays. GROUP_TOPIC,
// when set, must be a positive integer in the syntax of GROUP_ID; any other
// value is logged at level error and no topic is used. MC_PASSWORD that
// PasswordProblem refuses is logged at level error (without the password)
// and not used. MC_LANG_FILE is taken as it is (the start-up loads it).
void ReadEnv(botSettings& out);

}  // namespace conf
