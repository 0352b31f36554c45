// The game server checks: the server list ping, then one real login as
// MC_BOT_NAME that reads the bot's permission level and leaves again.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/msg/manager.h"
#include "bot/playerlist/playerlist.h"
#include "bot/status.h"
#include "net/conn.h"
#include "services/loginplugin/prompt.h"
#include "tool/check.h"

namespace tool::check {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusLimit = 5s;
constexpr auto kConnectLimit = 5s;
constexpr auto kLoginReadLimit = 10s;
// How long the bot waits in play for the server to tell its permission
// level (vanilla and its forks tell it right after the join).
constexpr auto kLevelWait = 5s;
// How long the bot waits in play for a login plugin's prompt (plugins prompt
// as the player joins), and for the plugin's word after its answer.
constexpr auto kPromptWait = 2s;
constexpr auto kVerdictWait = 10s;

namespace lp = services::loginplugin;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// The fix for a refusal, from the reason's translation key or its words.
std::string kickFix(const chat::Message& reason, const std::string& name) {
  const std::string key = reason.Translate;
  const std::string text = lower(reason.ClearString());
  if (key == "multiplayer.disconnect.not_whitelisted" || has(text, {"whitelist", "white-list", "white list"})) {
    return fmt::format("Put the bot on the whitelist: run `whitelist add {}` in the server console.", name);
  }
  if (key.rfind("multiplayer.disconnect.banned", 0) == 0 || has(text, {"banned"})) {
    return fmt::format("Lift the ban: run `pardon {}` in the server console.", name);
  }
  if (key == "multiplayer.disconnect.name_taken" || key == "multiplayer.disconnect.duplicate_login" ||
      has(text, {"name is already", "already online", "already connected", "another location", "name taken"})) {
    return fmt::format("Someone is online as {}: stop that session, or give the bot another MC_BOT_NAME.", name);
  }
  if (key.rfind("multiplayer.disconnect.outdated", 0) == 0 || has(text, {"outdated"})) {
    return "Run the server on Minecraft 1.20.1, or let 1.20.1 clients in.";
  }
  return "Mend what the server's reason says, then run the check again.";
}

void status(const bot::ServerStatus& st, const std::string& addr, Report& r) {
  std::string found = fmt::format("{}: {} (protocol {}), {}/{} players, \"{}\"", addr, OneLine(st.VersionName, 60),
                                  st.Protocol, st.Online, st.Max, OneLine(st.Description.ClearString(), 120));
  if (st.Forge) {
    r.fail("server", found + ": " + std::string(bot::kForgeOnly),
           "Point MC_SERVER at a vanilla, Paper or Spigot 1.20.1 server: a Forge server refuses clients without its mods.");
  } else if (st.Protocol != bot::kProtocolVersion) {
    r.fail("server", found + fmt::format(": craftgram speaks only protocol {} (1.20.1)", bot::kProtocolVersion),
           "Run the server on Minecraft 1.20.1, or give it a plugin that lets 1.20.1 clients in.");
  } else {
    r.ok("server", found);
  }
}

// What the game loop saw after the login.
struct Play {
  std::mutex mu;
  std::condition_variable cv;
  int level = -1;
  std::optional<chat::Message> kicked;
  bool ended = false;
  base::Error end;
  // The login plugin, as far as it spoke.
  std::optional<lp::Prompt> prompt;
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
  bool askedAgain = false;  // a prompt after the answer
  bool success = false;
  std::optional<std::string> refusal;  // the wrong-password text
  std::string lastWord;                // the plugin's last other line after the answer
  bool verdict() const { return success || refusal || kicked || ended; }
};

// The login plugin's row, from what it said during the wait.
void pluginRow(const conf::botSettings& s, const Play& play, Report& r) {
  if (!play.prompt) {
    if (!s.MCPassword.empty()) {
      r.ok("login plugin", fmt::format("none asked the bot to log in within {} s; MC_PASSWORD is not used", kPromptWait.count()));
    }
    return;
  }
  const std::string cmd = "/" + play.prompt->word;
  if (s.MCPassword.empty()) {
    r.warn("login plugin", fmt::format("the server's login plugin asks the bot to log in ({}), and MC_PASSWORD is not set", cmd),
           "Set MC_PASSWORD in .env: the bot registers itself on its first login when the plugin asks. One password "
           "fits both AuthMe (5-30 characters, not the bot's name) and CatSeedLogin (6-16 letters and digits).");
    return;
  }
  if (play.refusal) {
    r.fail("login plugin", fmt::format("the server's login plugin refused MC_PASSWORD ({}): {}", cmd, OneLine(*play.refusal)),
           "Set MC_PASSWORD to the bot's password on this server, or have an admin reset the bot's password with the "
           "plugin's admin command.");
    return;
  }
  if (play.success) {
    r.ok("login plugin", play.prompt->registers
                             ? fmt::format("registered the bot with the server's login plugin ({}); MC_PASSWORD is its password there", cmd)
                             : fmt::format("logged in through the server's login plugin ({})", cmd));
    return;
  }
  if (play.askedAgain || !play.lastWord.empty()) {
    r.fail("login plugin",
           fmt::format("the server's login plugin did not take MC_PASSWORD ({}){}", cmd,
                       play.lastWord.empty() ? ": it asked again" : ": " + OneLine(play.lastWord)),
           "Choose a password the plugin accepts: AuthMe takes 5-30 characters (not the bot's name), CatSeedLogin "
           "6-16 letters and digits.");
    return;
  }
  r.ok("login plugin", fmt::format("answered the server's login plugin ({}); it refused nothing within {} s", cmd,
                                   kVerdictWait.count()));
}

void login(const conf::botSettings& s, const AccountFacts& account, Report& r) {
  const std::string& name = s.MCBotName;
  auto c = bot::NewClient();
  c->Auth.Name = name;
  Play play;
  bot::basic::EventsListener events;
  events.PermissionLevel = [&](int level) {
    std::lock_guard l(play.mu);
    play.level = level;
    play.cv.notify_all();
    return base::Error();
  };
  events.Disconnect = [&](const chat::Message& reason) {
    std::lock_guard l(play.mu);
    if (play.answeredAt && lp::Hear(reason.ClearString()).said == lp::Said::WrongPassword) {
      play.refusal = reason.ClearString();
    }
    play.kicked = reason;
    play.cv.notify_all();
    return base::Error();
  };
  auto player = bot::basic::NewPlayer(*c, bot::basic::DefaultSettings, events);
  auto players = bot::playerlist::New(*c);
  std::unique_ptr<bot::msg::Manager> chat;
  // What the login plugin says, on the game loop's thread; the answer goes
  // out from there too.
  auto heard = [&](const std::string& text) {
    const lp::Heard h = lp::Hear(text);
    std::lock_guard l(play.mu);
    switch (h.said) {
      case lp::Said::Prompt:
        if (play.answeredAt) {
          if (std::chrono::steady_clock::now() - *play.answeredAt > 1s) play.askedAgain = true;
          break;
        }
        if (!play.prompt) play.prompt = h.prompt;
        if (!s.MCPassword.empty()) {
          play.answeredAt = std::chrono::steady_clock::now();
          (void)chat->SendCommand(lp::Answer(*h.prompt, s.MCPassword),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count());
        }
        break;
      case lp::Said::Success:
        if (play.answeredAt) play.success = true;
        break;
      case lp::Said::WrongPassword:
        if (play.answeredAt) play.refusal = text;
        break;
      default:
        if (play.answeredAt && !text.empty()) play.lastWord = text;
        break;
    }
    play.cv.notify_all();
  };
  chat = bot::msg::New(*c, *player, *players,
                       {.SystemChat = [&](const chat::Message& m, bool) { heard(m.ClearString()); return base::Error(); },
                        .PlayerChatMessage = {},
                        .DisguisedChat = {}});
  for (bot::ClientboundPacketID id : {bot::ClientboundPacketID::ClientboundSetActionBarText,
                                      bot::ClientboundPacketID::ClientboundSetTitleText,
                                      bot::ClientboundPacketID::ClientboundSetSubtitleText}) {
    c->Events.AddListener(bot::PacketHandler{id, 64, [&](const net::packet::Packet& p) {
      chat::Message m;
      if (p.Scan(m).ok()) heard(m.ClearString());
      return base::Error();
    }});
  }

  net::Dialer dialer;
  dialer.Timeout = kConnectLimit;
  bot::JoinOptions opts;
  opts.MCDialer = &dialer;
  opts.ReadTimeout = kLoginReadLimit;
  opts.RefuseEncryption = true;
  r.facts.loginTried = true;
  if (base::Error err = c->join(s.MCServer, opts); !err.ok()) {
    if (err.is(bot::kEncryptionRefused) && account.name) {
      // The check never joins with the account: a login through the session
      // service would end the service's own session on that account.
      r.ok("login", fmt::format("the server runs in online mode: the bot logs in as the account's {}, with signed chat",
                                OneLine(*account.name, 40)));
    } else if (err.is(bot::kEncryptionRefused)) {
      r.fail("login", "the server asks for encryption: it runs in online mode, and there is no account file " +
                          OneLine(s.AccountFile, 100),
             "Run `craftgram-tool login` to sign a Microsoft account in for the bot, or set online-mode=false in "
             "server.properties (on a proxy network, on the proxy): without an account the bot needs an "
             "offline-mode server.");
    } else if (const bot::DisconnectErr* d = err.as<bot::DisconnectErr>()) {
      r.fail("login", "the server refused the login: " + OneLine(d->Reason.ClearString()), kickFix(d->Reason, name));
    } else if (err.is(net::kTimedOut)) {
      r.fail("login", fmt::format("no answer from the server during the login ({})", OneLine(err.text())),
             "Look at the server's log: it accepted the connection but did not carry out the login.");
    } else {
      r.fail("login", OneLine(err.text(), 300), "Look at the server's log for why the login failed.");
    }
    return;
  }

  std::thread game([&] {
    base::Error e = c->HandleGame();
    std::lock_guard l(play.mu);
    play.end = std::move(e);
    play.ended = true;
    play.cv.notify_all();
  });
  {
    std::unique_lock l(play.mu);
    play.cv.wait_for(l, kLevelWait, [&] { return play.level >= 0 || play.kicked || play.ended; });
    play.cv.wait_for(l, kPromptWait, [&] { return play.prompt || play.kicked || play.ended; });
    if (play.answeredAt) {
      play.cv.wait_until(l, *play.answeredAt + kVerdictWait, [&] { return play.verdict(); });
    }
  }
  // Leave as a client does: close the connection.
  c->Conn->Close();
  game.join();

  std::string brand = player->ServerBrand();
  std::string found = fmt::format("logged in as {} (offline mode){}", OneLine(c->Name),
                                  brand.empty() ? "" : ", server brand " + OneLine(brand, 40));
  if (play.refusal || (play.prompt && play.kicked)) {
    // The plugin's doing: the login itself went through.
    r.ok("login", found + ", then the server's login plugin " + (play.refusal ? "refused its password" : "disconnected it"));
    pluginRow(s, play, r);
    if (play.level >= 0) r.facts.permissionLevel = play.level;
    return;
  }
  if (play.level < 0 && play.kicked) {
    r.fail("login", found + ", then the server disconnected it: " + OneLine(play.kicked->ClearString()),
           kickFix(*play.kicked, name));
    return;
  }
  if (play.level < 0 && play.ended) {
    r.fail("login", found + ", then the connection ended: " + OneLine(play.end.text()),
           "Look at the server's log for why it dropped the bot.");
    return;
  }
  r.ok("login", found + ", then left");
  pluginRow(s, play, r);
  if (play.level < 0) {
    r.warn("operator", fmt::format("the server did not tell the bot's permission level within {} s", kLevelWait.count()),
           fmt::format("Run `op {}` in the server console if the bot is no operator.", name));
    return;
  }
  r.facts.permissionLevel = play.level;
  if (play.level >= kKickLevel) {
    r.ok("operator", fmt::format("permission level {}: the join gate can kick", play.level));
  } else {
    r.warn("operator",
           fmt::format("permission level {}: the join gate cannot kick, and every kick it tries is refused", play.level),
           fmt::format("Run `op {}` in the server console.", name));
  }
}

}  // namespace

void Game(const conf::botSettings& s, bool noLogin, const std::optional<std::string>& serviceLock,
          const AccountFacts& account, Report& r) {
  bot::PingOptions ping;
  ping.Limit = kStatusLimit;
  auto st = bot::Ping(s.MCServer, ping);
  if (!st) {
    r.fail("server", fmt::format("no status from {}: {}", s.MCServer, OneLine(st.error().text(), 300)),
           "Start the game server, or correct MC_SERVER (host:port of the server).");
    r.skip("login", "not tried: the server did not answer the status ping");
    return;
  }
  status(*st, s.MCServer, r);
  if (st->Forge) {
    r.skip("login", "not tried: the server needs Forge clients");
    return;
  }
  // The status sample may list a dozen names or none: the lock tells for sure.
  if (serviceLock) {
    r.warn("login",
           fmt::format("login skipped: the service is running here (it holds {}), and a second login as {} would kick it",
                       *serviceLock, s.MCBotName),
           "Stop the running service to check the login, or run the check with --no-login.");
    return;
  }
  const std::string me = lower(account.name.value_or(s.MCBotName));
  for (const std::string& n : st->Sample) {
    if (lower(n) == me) {
      r.warn("login",
             fmt::format("{} is online already (the service is running?): login skipped, a second login would kick it",
                         s.MCBotName),
             "Stop the running service before starting another one, or give this one another MC_BOT_NAME.");
      return;
    }
  }
  if (noLogin) {
    r.skip("login", "not tried (--no-login)");
    return;
  }
  login(s, account, r);
}

}  // namespace tool::check
