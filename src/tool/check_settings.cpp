// The settings check: the service's own reading (.env, then the
// environment), then each setting in turn.
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "bot/client.h"
#include "conf/dotenv.h"
#include "data/lang/lang.h"
#include "net/dial.h"
#include "services/metrics/endpoint.h"
#include "services/tgbot/proxy.h"
#include "tool/check.h"
#include "utils/database/database.h"

namespace tool::check {
namespace {

const char* env(const char* name) { return std::getenv(name); }
bool present(const char* name) { return env(name) != nullptr && *env(name) != '\0'; }

std::string notSet(const char* name) { return fmt::format("Set {} in .env or in the environment (see .env.example).", name); }

bool proxySetting(const conf::botSettings& s, Report& r) {
  if (!present("HTTP_PROXY")) {
    r.fail("HTTP_PROXY", "not set; every Bot API call goes through the proxy, there is no direct route",
           notSet("HTTP_PROXY"));
    return false;
  }
  constexpr const char* kFix = "Set HTTP_PROXY to the proxy's URL, such as socks5://127.0.0.1:1080 or http://user:password@host:3128.";
  auto url = services::tgbot::ParseProxyURL(s.HTTPProxy);
  if (!url) {
    r.fail("HTTP_PROXY", url.error().text(), kFix);
    return false;
  }
  if (auto curl = services::tgbot::CurlProxyFor(*url); !curl) {
    r.fail("HTTP_PROXY", url->Redacted() + ": " + curl.error().text(), kFix);
    return false;
  }
  r.ok("HTTP_PROXY", url->Redacted());
  return true;
}

bool tokenSetting(const conf::botSettings& s, Report& r) {
  if (!present("BOT_TOKEN")) {
    r.fail("BOT_TOKEN", "not set", "Set BOT_TOKEN to the token @BotFather gave the bot.");
    return false;
  }
  if (s.BotToken.find_first_of(" \t\r\n") != std::string::npos) {
    r.fail("BOT_TOKEN", "holds blanks or line breaks", "Set BOT_TOKEN to the token alone, without blanks or quotes.");
    return false;
  }
  if (s.BotToken.find(':') == std::string::npos) {
    r.warn("BOT_TOKEN", fmt::format("set ({} characters), but it does not look like a bot token", s.BotToken.size()),
           "Copy the whole token from @BotFather: digits, a colon, then the secret.");
    return true;
  }
  r.ok("BOT_TOKEN", fmt::format("set ({} characters, not shown)", s.BotToken.size()));
  return true;
}

bool serverSetting(const conf::botSettings& s, Report& r) {
  if (!present("MC_SERVER")) {
    r.fail("MC_SERVER", "not set", notSet("MC_SERVER"));
    return false;
  }
  constexpr const char* kFix = "Set MC_SERVER to host or host:port of the game server.";
  auto split = net::SplitHostPort(s.MCServer);
  if (!split) {
    if (!split.error().is(net::kMissingPort)) {
      r.fail("MC_SERVER", split.error().text(), kFix);
      return false;
    }
    r.ok("MC_SERVER", s.MCServer + " (its SRV record, else port 25565)");
    return true;
  }
  if (auto port = bot::parsePort(split->Port); !port) {
    r.fail("MC_SERVER", s.MCServer + ": bad port: " + port.error().text(), kFix);
    return false;
  }
  r.ok("MC_SERVER", s.MCServer);
  return true;
}

bool nameSetting(const conf::botSettings& s, Report& r) {
  if (!present("MC_BOT_NAME")) {
    r.fail("MC_BOT_NAME", "not set", notSet("MC_BOT_NAME"));
    return false;
  }
  const std::string& n = s.MCBotName;
  if (n.size() > 16) {
    r.fail("MC_BOT_NAME", fmt::format("\"{}\" is longer than 16 characters: servers refuse it", OneLine(n)),
           "Choose a player name of 3 to 16 letters, digits or _.");
    return false;
  }
  bool plain = n.size() >= 3;
  for (char c : n) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!plain) {
    r.warn("MC_BOT_NAME", fmt::format("\"{}\" is not a vanilla player name; some servers refuse it", OneLine(n)),
           "Choose a player name of 3 to 16 letters, digits or _.");
    return true;
  }
  r.ok("MC_BOT_NAME", n);
  return true;
}

bool groupSetting(const conf::botSettings& s, Report& r) {
  constexpr const char* kFix = "Set GROUP_ID to the group's chat id (craftgram-tool telegram shows it).";
  if (!present("GROUP_ID")) {
    r.fail("GROUP_ID", "not set", kFix);
    return false;
  }
  auto id = conf::ParseInt(env("GROUP_ID"));
  if (!id) {
    r.fail("GROUP_ID", id.error().text(), kFix);
    return false;
  }
  if (*id == 0) {
    r.fail("GROUP_ID", "0 is no chat", kFix);
    return false;
  }
  if (*id > 0) {
    r.warn("GROUP_ID", fmt::format("{} is a private chat, not a group", *id),
           "Set GROUP_ID to the group's id, which is negative (craftgram-tool telegram shows it).");
    return true;
  }
  r.ok("GROUP_ID", std::to_string(s.GroupID));
  return true;
}

bool databaseSetting(const conf::botSettings& s, Report& r) {
  if (!present("DB_PATH")) {
    r.fail("DB_PATH", "not set", "Set DB_PATH to the bindings' SQLite file, such as bind.db.");
    return false;
  }
  if (auto dsn = utils::database::parseDSN(s.DBPath); !dsn) {
    r.fail("DB_PATH", dsn.error().text(), "Set DB_PATH to a file name, optionally with ?_pragma=... options.");
    return false;
  }
  r.ok("DB_PATH", s.DBPath);
  return true;
}

void optionalSettings(const conf::botSettings& s, Report& r) {
  if (present("GROUP_RATE")) {
    auto rate = conf::ParseInt(env("GROUP_RATE"));
    constexpr const char* kFix = "Set GROUP_RATE to a whole number of messages per minute, or 0 for no pacing.";
    if (!rate) {
      r.fail("GROUP_RATE", rate.error().text() + fmt::format("; the service uses {}", s.GroupRate), kFix);
    } else if (*rate != s.GroupRate) {
      r.fail("GROUP_RATE", fmt::format("{} is negative or too large; the service uses {}", *rate, s.GroupRate), kFix);
    } else if (s.GroupRate == 0) {
      r.ok("GROUP_RATE", "0: posts to the group are not paced");
    } else {
      r.ok("GROUP_RATE", fmt::format("{} messages per minute", s.GroupRate));
    }
  }
  if (present("METRICS_ADDR")) {
    // The service's own endpoint, started for the length of the check.
    if (auto port = services::metrics::Serve(s.MetricsAddr); !port) {
      r.fail("METRICS_ADDR", port.error().text(), "Set METRICS_ADDR to a free local host:port, such as 127.0.0.1:9464.");
    } else {
      r.ok("METRICS_ADDR", fmt::format("/metrics can be served on {}", s.MetricsAddr));
    }
  }
  if (present("MC_PASSWORD")) {
    const std::string given = env("MC_PASSWORD");
    if (std::optional<std::string> why = conf::PasswordProblem(given)) {
      r.fail("MC_PASSWORD", "not used: " + *why,
             "Choose a password of letters and digits: 6-16 of them fit both AuthMe and CatSeedLogin.");
    } else {
      r.ok("MC_PASSWORD", fmt::format("set ({} characters, not shown)", given.size()));
    }
  }
  if (present("MC_LANG_FILE")) {
    auto lang = data::lang::LoadFile(s.MCLangFile);
    if (!lang) {
      r.fail("MC_LANG_FILE", OneLine(lang.error().text(), 300) + "; the service renders game lines in English",
             "Set MC_LANG_FILE to a language file of the game, such as zh_cn.json (README: Language).");
    } else {
      r.ok("MC_LANG_FILE", fmt::format("{}: read and parsed, {} keys", OneLine(s.MCLangFile), (*lang)->Keys()));
    }
  }
  if (present("GROUP_TOPIC")) {
    const std::string given = env("GROUP_TOPIC");
    if (s.GroupTopic != 0) {
      r.ok("GROUP_TOPIC", fmt::format("topic {}", s.GroupTopic));
    } else if (given != "0") {
      r.fail("GROUP_TOPIC", fmt::format("\"{}\" is not read as a topic: the service posts to the group's main chat",
                                        OneLine(given)),
             "Set GROUP_TOPIC to the topic's message_thread_id, or leave it unset.");
    }
  }
}

}  // namespace

Usable Settings(conf::botSettings& s, Report& r) {
  if (std::filesystem::exists(".env")) {
    if (base::Error e = conf::LoadDotEnv(".env"); !e.ok()) {
      r.fail(".env", "not applied: " + OneLine(e.text()),
             "Correct .env: the service ignores the whole file when any line is wrong.");
    } else {
      r.ok(".env", "read (a variable set in the environment wins over it)");
    }
  }
  conf::ReadEnv(s);
  Usable u;
  const bool proxy = proxySetting(s, r);
  const bool token = tokenSetting(s, r);
  const bool server = serverSetting(s, r);
  const bool name = nameSetting(s, r);
  u.group = groupSetting(s, r);
  u.database = databaseSetting(s, r);
  optionalSettings(s, r);
  u.telegram = proxy && token;
  u.game = server && name;
  return u;
}

}  // namespace tool::check
