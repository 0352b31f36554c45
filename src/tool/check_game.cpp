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
#include "bot/status.h"
#include "net/conn.h"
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
  if (st.Protocol != bot::kProtocolVersion) {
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
};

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
    play.kicked = reason;
    play.cv.notify_all();
    return base::Error();
  };
  auto player = bot::basic::NewPlayer(*c, bot::basic::DefaultSettings, events);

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
  }
  // Leave as a client does: close the connection.
  c->Conn->Close();
  game.join();

  std::string brand = player->ServerBrand();
  std::string found = fmt::format("logged in as {} (offline mode){}", OneLine(c->Name),
                                  brand.empty() ? "" : ", server brand " + OneLine(brand, 40));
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

void Game(const conf::botSettings& s, bool noLogin, const AccountFacts& account, Report& r) {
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
