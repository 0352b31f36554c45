#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/go.h"
#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/msg/manager.h"
#include "bot/playerlist/playerlist.h"
#include "bot/screen/screen.h"
#include "conf/handles.h"
#include "conf/settings.h"
#include "data/packetid/packetid.h"
#include "log/log.h"
#include "services/chatline/name.h"
#include "services/mc/mc.h"
#include "services/metrics/counters.h"
#include "services/run.h"
#include "services/utils/utils.h"
#include "utils/cron.h"

namespace services::mc {

namespace pk = net::packet;

namespace {

// Everything one game session owns. The process-wide handles point into it
// (aliasing the same owner), so a late task that still holds any of them
// keeps the whole session alive, client included.
struct Session {
  std::shared_ptr<bot::Client> client;
  std::unique_ptr<bot::basic::Player> player;
  std::shared_ptr<bot::playerlist::PlayerList> players;
  std::unique_ptr<bot::msg::Manager> chat;
  std::unique_ptr<bot::screen::Manager> screen;
  // Set once the login succeeded: from then on client->Conn is set.
  std::atomic<bool> connected{false};
};

std::atomic<std::shared_ptr<Session>> current;

base::Error noSession() { return base::Error("no game session"); }

template <class T>
std::shared_ptr<T> alias(const std::shared_ptr<Session>& s, T* p) {
  return std::shared_ptr<T>(s, p);
}

// What the bot said lately, for the relays to recognise its echoes.
SentLines sentLines;

// The relays render on the game loop (a few microseconds) and hand the plain
// text to the group stream; the log keeps the coloured rendering.
base::Error onSystemMsg(const chat::Message& m, bool) {
  logging::Printf("System: {}", m.String());
  if (m.Translate == "multiplayer.player.joined") {
    base::Result<std::string> name = joinedPlayer(m);
    if (!name) {
      logging::Error("user join error " + name.error().text());
    } else if (!chatline::SamePlayer(*name, conf::botSettingsInstance.MCBotName)) {
      // Servers may show the bot its own join line; the gate leaves it alone.
      base::go([n = std::move(*name)] { HandleJoinGame(n); });
    }
  }
  if (isOwnCommandFeedback(m)) return {};
  std::string clear = m.ClearString();
  if (sentLines.TakeEcho(clear)) return {};
  ++metrics::counters.relayedSystem;
  utils::Relay(clear);
  return {};
}

base::Error onPlayerMsg(const chat::Message& m, bool) {
  logging::Printf("Player: {}", m.String());
  if (isOwnCommandFeedback(m)) return {};
  std::string clear = m.ClearString();
  if (sentLines.TakeEcho(clear)) return {};
  if (!shouldRelayPlayerLine(clear, conf::botSettingsInstance.MCBotName)) return {};
  ++metrics::counters.relayedPlayer;
  utils::Relay(clear);
  return {};
}

base::Error onDisguisedMsg(const chat::Message& m) {
  logging::Printf("Disguised: {}", m.String());
  std::string clear = m.ClearString();
  if (sentLines.TakeEcho(clear)) return {};
  ++metrics::counters.relayedDisguised;
  utils::Relay(clear);
  return {};
}

base::Error onGameStart() {
  base::go([] {
    logging::Print("Game start");
    base::go([] { CronKick(); });
  });
  return {};
}

base::Error onDisconnect(const chat::Message& reason) {
  logging::Error("Disconnected: " + reason.String());
  return disconnectErr(reason);
}

base::Error onHealthChange(float health, int32_t food, float saturation) {
  logging::Printf("Health: {:.2f}, FoodLevel: {}, FoodSaturation: {:.2f}", health, food, saturation);
  return {};
}

base::Error onDeath() {
  logging::Print("Died and Respawned");
  ::utils::After(std::chrono::seconds(5), [] {
    std::shared_ptr<bot::basic::Player> player = conf::Player.load();
    if (!player) return;
    if (base::Error err = player->Respawn(); !err.ok()) logging::Print(err.text());
  });
  return {};
}

}  // namespace

base::Error disconnectErr(const chat::Message& reason) {
  return base::Error("disconnect: " + reason.String()).with(DisconnectErr{reason});
}

bool isOwnLine(std::string_view clear, std::string_view botName) {
  std::string_view first = clear.substr(0, clear.find(' '));
  return first.size() == botName.size() + 2 && first.front() == '<' && first.back() == '>' &&
         first.substr(1, botName.size()) == botName;
}

bool shouldRelayPlayerLine(std::string_view clear, std::string_view botName) {
  if (clear.find(' ') == std::string_view::npos) return false;
  return !isOwnLine(clear, botName);
}

base::Result<std::string> joinedPlayer(const chat::Message& m) {
  if (m.With.empty()) return base::Error("not joined");
  const chat::Message& arg = m.With.front();
  std::string name = arg.Insertion.empty() ? arg.ClearString() : arg.Insertion;
  if (!chatline::ValidPlayerName(name)) return base::errorf("invalid player name {:?}", name);
  return name;
}

pk::Packet chatCommandPacket(std::string_view command, int64_t timestampMillis, int64_t salt) {
  return pk::Marshal(data::packetid::ServerboundPacketID::ServerboundChatCommand, pk::String(std::string(command)),
                     pk::Long(timestampMillis), pk::Long(salt), pk::VarInt(0), pk::VarInt(0), pk::NewFixedBitSet(20));
}

base::Error sendCommand(std::string_view command) {
  base::Result<int64_t> salt = bot::msg::randomSalt();
  if (!salt) return salt.error();
  std::shared_ptr<Session> s = current.load();
  if (!s) return noSession();
  if (!s->connected.load()) return base::Error("game session not connected yet");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return s->client->Conn->WritePacket(chatCommandPacket(command, now, *salt));
}

base::Error SendMsg(const std::string& text) {
  base::Error err;
  std::shared_ptr<Session> s = current.load();
  if (!s) {
    err = noSession();
  } else if (!s->connected.load()) {
    err = base::Error("game session not connected yet");
  } else {
    // Remembered first: the echo may come back before SendMessage returns.
    sentLines.Add(text);
    err = s->chat->SendMessage(text);
    if (!err.ok()) sentLines.TakeEcho(text);
  }
  if (!err.ok()) logging::Error("send msg error: " + err.text());
  return err;
}

void SendMsgToPlayer(const std::string& msg, const std::string& name) {
  if (!chatline::ValidPlayerName(name)) {
    logging::Errorf("send msg to player error: invalid player name {:?}", name);
    return;
  }
  base::go([msg, name] {
    if (base::Error err = sendCommand("tell " + name + " " + msg); !err.ok()) {
      logging::Error("send msg to player error: " + err.text());
    }
  });
}

void EndSession() {
  std::shared_ptr<Session> s = current.load();
  // Until `connected` is set the login thread may still be writing Conn.
  if (s && s->connected.load()) s->client->Conn->Close();
}

std::vector<std::string> OnlinePlayers() {
  std::shared_ptr<Session> s = current.load();
  if (!s) return {};
  return s->players->Names();
}

base::Error Run() {
  const conf::botSettings& settings = conf::botSettingsInstance;
  auto s = std::make_shared<Session>();
  s->client = bot::NewClient();
  s->client->Auth.Name = settings.MCBotName;
  s->client->BeforeRead = logging::FlushHeld;
  conf::Client.store(alias(s, s->client.get()));

  s->player = bot::basic::NewPlayer(*s->client, bot::basic::DefaultSettings,
                                    {.GameStart = onGameStart,
                                     .Disconnect = onDisconnect,
                                     .HealthChange = onHealthChange,
                                     .Death = onDeath,
                                     .Teleported = {}});
  conf::Player.store(alias(s, s->player.get()));

  s->players = bot::playerlist::New(*s->client);
  conf::PlayerList.store(alias(s, s->players.get()));

  s->chat = bot::msg::New(*s->client, *s->player, *s->players,
                          {.SystemChat = onSystemMsg, .PlayerChatMessage = onPlayerMsg, .DisguisedChat = onDisguisedMsg});
  conf::ChatHandler.store(alias(s, s->chat.get()));

  s->screen = bot::screen::NewManager(*s->client, {});
  conf::ScreenManager.store(alias(s, s->screen.get()));
  current.store(s);

  // The session loop decides what a failed login means.
  if (base::Error err = s->client->JoinServer(settings.MCServer); !err.ok()) {
    return base::Error::wrap("", std::move(err), &services::kLoginFailed);
  }
  s->connected.store(true);
  logging::Print("Login success");

  // The game loop's lines are written when it has handled what came in, not
  // one write each: a burst of chat would otherwise cost a write per line.
  logging::Hold hold;
  base::Error err = s->client->HandleGame();
  s->client->Conn->Close();
  return err;
}

}  // namespace services::mc
