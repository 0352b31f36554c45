#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/conn.h"
#include "bot/msg/manager.h"
#include "bot/playerlist/playerlist.h"
#include "bot/screen/screen.h"
#include "bot/status.h"
#include "conf/settings.h"
#include "data/packetid/packetid.h"
#include "log/log.h"
#include "services/chatline/name.h"
#include "services/chatline/talk.h"
#include "account/msa.h"
#include "services/mc/account.h"
#include "services/mc/mc.h"
#include "services/mc/server.h"
#include "services/mc/session.h"
#include "services/metrics/counters.h"
#include "services/run.h"
#include "services/utils/utils.h"

namespace services::mc {

namespace pk = net::packet;

namespace {

base::Error noSession() { return base::Error("no game session"); }

// The relays and callbacks of one session. They run on its game task and
// only copy, decide and queue: the gate's waits and every command go to the
// session's lane.
class Callbacks {
 public:
  explicit Callbacks(Session& s) : s_(s), lang_(s.server.Language()) {}

  // The relays render on the game loop (a few microseconds) and hand the
  // plain text to the group stream; the log keeps the coloured rendering.
  base::Error onSystemMsg(const chat::Message& m, bool) {
    logging::Printf("System: {}", m.String(lang_));
    if (m.Translate == "multiplayer.player.joined") onJoinLine(m);
    if (isOwnCommandFeedback(m)) {
      if (isCommandRefusal(m)) logging::WithField("line", m.ClearString(lang_)).Warn("the server refused a command of the bot");
      return {};
    }
    std::string clear = m.ClearString(lang_);
    if (s_.login->Heard(clear)) return {};
    if (s_.lane->Echoes().TakeEcho(clear)) return {};
    ++metrics::counters.relayedSystem;
    s_.server.Poster().Relay(clear);
    return {};
  }

  base::Error onPlayerMsg(const chat::Message& m, bool) {
    logging::Printf("Player: {}", m.String(lang_));
    if (isOwnCommandFeedback(m)) return {};
    std::string clear = m.ClearString(lang_);
    if (s_.lane->Echoes().TakeEcho(clear)) return {};
    if (!shouldRelayPlayerLine(clear, s_.client->Auth.Name)) return {};
    ++metrics::counters.relayedPlayer;
    s_.server.Poster().Relay(clear);
    return {};
  }

  base::Error onDisguisedMsg(const chat::Message& m) {
    logging::Printf("Disguised: {}", m.String(lang_));
    std::string clear = m.ClearString(lang_);
    if (s_.lane->Echoes().TakeEcho(clear)) return {};
    ++metrics::counters.relayedDisguised;
    s_.server.Poster().Relay(clear);
    return {};
  }

  base::Error onGameStart() {
    logging::Print("Game start");
    // A login packet in the middle of play is a new world: a proxy moved the
    // bot to another server. What the game's client starts afresh
    // (ClientPacketListener.handleLogin) is started afresh here too: the
    // player list (its own handler), the chat bookkeeping, and who the gate
    // knows. The session, its lane and its runs stay; the group is not told.
    if (s_.gameStarted) {
      logging::Info("a new login in the middle of play: the server switched the bot to another world");
      s_.chat->ResetChatState();
      s_.gated.Clear();
      // The new server knows no chat session of the bot: a new one goes
      // with the key held now. The renewals started at the first join go on.
      if (base::Error err = s_.chat->RestartChatSession(); !err.ok()) {
        logging::WithError(err).Error("sending the chat session to the new server failed");
      }
      return {};
    }
    s_.gameStarted = true;
    if (s_.chatKey) StartChatSession(s_.shared_from_this());
    // What the bot says waits in the lane until here: a line that left
    // before the chat session would be refused by a server that enforces
    // secure chat, and lost.
    if (base::Error err = s_.lane->Start(); !err.ok()) return err;
    startKickRuns(s_);
    swingLater();
    return {};
  }

  base::Error onDeath() {
    logging::Print("Died and Respawned");
    s_.lane->After(std::chrono::seconds(5), [this] { respawn(); });
    return {};
  }

  base::Error onPermissionLevel(int level) {
    if (level < 3 && !s_.noKickTold.exchange(true)) {
      logging::Warnf("the bot's permission level is {}: kicking needs 3, so unbound players are not kicked", level);
      (void)s_.server.Poster().SendMsg(kNoKickPermission);
    }
    return {};
  }

  // Tab-list entries added during the session are joins; the list the
  // server sends at the bot's own join is not.
  void onAdded(const std::vector<bot::playerlist::Entry>& added, bool first) {
    for (const bot::playerlist::Entry& e : added) {
      if (first) {
        s_.gated.Remember(e.ID);
        continue;
      }
      if (!isListedPlayer(e) || s_.isBot(e.ID)) continue;
      if (s_.gated.ClaimListed(e.ID, e.Name)) startGate(s_, e.Name, e.ID);
    }
  }

  void onRemoved(const std::vector<net::packet::UUID>& ids) {
    for (const net::packet::UUID& id : ids) s_.gated.Forget(id);
  }

  base::Error onDisconnect(const chat::Message& reason) {
    logging::Error("Disconnected: " + reason.String(lang_));
    return disconnectErr(reason, lang_);
  }

 private:
  void onJoinLine(const chat::Message& m) {
    base::Result<std::string> name = joinedPlayer(m);
    if (!name) {
      logging::Error("user join error " + name.error().text());
      return;
    }
    // Servers may show the bot its own join line; the gate leaves it alone.
    if (chatline::SamePlayer(*name, s_.client->Auth.Name)) return;
    std::optional<bot::playerlist::Entry> listed = s_.players->ByName(*name);
    if (listed && (s_.isBot(listed->ID) || isNPC(listed->ID))) return;
    std::optional<net::packet::UUID> id;
    if (listed) id = listed->ID;
    if (s_.gated.ClaimJoinLine(*name, id)) startGate(s_, std::move(*name), id);
  }

  // A full send queue delays the respawn; it never drops it.
  void respawn() {
    base::Error err = s_.player->Respawn();
    if (err.is(bot::kQueueFull)) {
      s_.lane->After(kFullQueueRetry, [this] { respawn(); });
    } else if (!err.ok()) {
      logging::Print(err.text());
    }
  }

  // One swing of the main hand a minute: an action for the server's idle
  // timer, and nothing else.
  void swingLater() {
    s_.lane->After(kSwingPeriod, [this] {
      if (std::shared_ptr<bot::Conn> conn = std::atomic_load(&s_.client->Conn)) {
        (void)conn->WritePacket(net::packet::Marshal(data::packetid::ServerboundPacketID::ServerboundSwing,
                                                     net::packet::VarInt(0)));
      }
      swingLater();
    });
  }

  Session& s_;
  const data::lang::Language* const lang_;
};

base::Error onHealthChange(float health, int32_t food, float saturation) {
  logging::Printf("Health: {:.2f}, FoodLevel: {}, FoodSaturation: {:.2f}", health, food, saturation);
  return {};
}

}  // namespace

base::Error disconnectErr(const chat::Message& reason, const data::lang::Language* lang) {
  return base::Error("disconnect: " + reason.String(lang)).with(DisconnectErr{reason});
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

Server::Server(GameNeeds needs)
    : needs_(std::move(needs)),
      account_(needs_.settings),
      leftover_(Leftover::New([&poster = needs_.poster](size_t lost) { (void)poster.SendMsg(LeftoverNotice(lost)); },
                              needs_.timers)) {}

Server::~Server() = default;

std::shared_ptr<Session> Server::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Error Server::Talk(const std::string& text) {
  base::Error err;
  std::shared_ptr<Session> s = current();
  if (!s) {
    err = noSession();
  } else {
    // A session still logging in queues the line in its lane, which starts
    // sending once the bot is in game; a login that fails hands it on to the
    // next session (keepUnsent).
    err = s->lane->Say(text, kTalkMaxWait, &chatline::kTooFast);
  }
  if (!err.ok()) logging::Error("send msg error: " + err.text());
  return err;
}

void Server::EndSession() {
  std::shared_ptr<Session> s = current();
  // Until `connected` is set the login thread may still be writing Conn.
  if (s && s->connected.load()) s->client->Conn->Close();
}

std::vector<std::string> Server::Players() {
  std::shared_ptr<Session> s = current();
  if (!s) return {};
  return listedPlayerNames(s->players->Entries());
}

int64_t Server::BusySince() const {
  std::shared_ptr<Session> s = current();
  return s ? s->client->BusySince.load(std::memory_order_relaxed) : 0;
}

void Server::keepUnsent(std::vector<std::string> unsent) {
  if (unsent.empty()) return;
  logging::Printf("the game session ended with {} chat lines not sent: the next session sends them if it starts "
                  "within {} s",
                  unsent.size(), std::chrono::duration_cast<std::chrono::seconds>(Leftover::kKeep).count());
  leftover_->Keep(std::move(unsent));
}

// With an account file, the login is the account's: its name and UUID, its
// game token for the session service. Each login reads the file again.
base::Error Server::useAccount(Session& s, bot::JoinOptions& options) {
  auto acc = account_.ForLogin();
  if (!acc) {
    base::Error err = acc.error();
    if (err.is(account::kInvalidGrant)) {
      // Said once, only once the bot has been in game: a first login that
      // fails ends the process with the error instead.
      if (!InGameOnce()) return err;
      if (account_.FirstLoss()) (void)Poster().SendMsg(kAccountLostLine);
      return base::Error::wrap("", std::move(err), &services::kLoginFailureTold);
    }
    return err;
  }
  if (!*acc) return {};
  const account::Account& a = **acc;
  const std::string& configured = Settings().MCBotName;
  if (a.profile.name != configured) {
    logging::Warn(fmt::format("MC_BOT_NAME is {:?}, but the account's profile is {:?}: the bot plays as {}",
                              configured, a.profile.name, a.profile.name));
  }
  s.client->Auth.Name = a.profile.name;
  s.client->Auth.UUID = a.profile.id;
  s.client->Auth.AsTk = a.game.token;
  options.SessionServer = account_.Endpoints().session;
  options.SessionHTTP = [http = account_.Endpoints().http](void* curl) { http.Apply(curl); };
  // Only a server that encrypted the login (online mode) gets a chat
  // session: an offline-mode one could not match the key to the name.
  options.OnStep = [&s, key = ChatKeyOf(a)](bot::LoginStep step, int32_t) {
    if (step == bot::LoginStep::Encryption) s.chatKey = key;
  };
  return {};
}

base::Error Server::RunSession() {
  const conf::botSettings& settings = Settings();
  auto s = std::make_shared<Session>(*this);
  s->lookups = std::make_unique<Lookups>(needs_.store);
  auto cb = std::make_unique<Callbacks>(*s);
  Callbacks* c = cb.get();
  s->client = bot::NewClient();
  s->client->Auth.Name = settings.MCBotName;
  s->client->BeforeRead = logging::FlushHeld;
  s->client->Lang = Language();

  s->player = bot::basic::NewPlayer(*s->client, bot::basic::DefaultSettings,
                                    {.GameStart = [c] { return c->onGameStart(); },
                                     .Disconnect = [c](const chat::Message& reason) { return c->onDisconnect(reason); },
                                     .HealthChange = onHealthChange,
                                     .Death = [c] { return c->onDeath(); },
                                     .Teleported = {},
                                     .PermissionLevel = [c](int level) { return c->onPermissionLevel(level); }});

  s->players = bot::playerlist::New(*s->client);
  s->players->OnAdded([c](const std::vector<bot::playerlist::Entry>& added, bool first) { c->onAdded(added, first); });
  s->players->OnRemoved([c](const std::vector<net::packet::UUID>& ids) { c->onRemoved(ids); });

  s->chat = bot::msg::New(*s->client, *s->player, *s->players,
                          {.SystemChat = [c](const chat::Message& m, bool o) { return c->onSystemMsg(m, o); },
                           .PlayerChatMessage = [c](const chat::Message& m, bool v) { return c->onPlayerMsg(m, v); },
                           .DisguisedChat = [c](const chat::Message& m) { return c->onDisguisedMsg(m); }});

  s->screen = bot::screen::NewManager(*s->client, {});

  Session* raw = s.get();
  // Packs are reported loaded from the lane's timers, off the game loop.
  s->packs = bot::pack::New(*s->client, [raw](std::chrono::milliseconds delay, std::function<void()> task) {
    raw->lane->After(delay, std::move(task));
  });
  s->lane = std::make_unique<Lane>(Lane::Sink{
      .chat = [raw](std::string_view text, int64_t millis) { return raw->chat->SendMessage(text, millis); },
      .command = [raw](std::string_view cmd, int64_t millis) { return raw->chat->SendCommand(cmd, millis); },
      // The server counts everyone's lines, but kicks only those who are
      // not operators; until the level is known, the bot counts as one.
      .paced = [raw] { return raw->player->PermissionLevel() <= 0; },
      .wallMillis = Lane::systemMillis});
  s->login = std::make_unique<LoginWatch>(*s->lane, settings.MCPassword,
                                          [this](std::string_view text) { (void)Poster().SendMsg(text); });
  s->login->Listen(*s->client);
  {
    std::lock_guard lock(mu_);
    current_ = s;
  }
  // However the session ends, /talk, /list and the stop no longer find it.
  struct Unpublish {
    Server& server;
    ~Unpublish() {
      std::lock_guard lock(server.mu_);
      server.current_.reset();
    }
  } unpublish{*this};

  bot::JoinOptions options;
  if (base::Error err = useAccount(*s, options); !err.ok()) {
    keepUnsent(s->lane->Stop());
    return base::Error::wrap("", std::move(err), &services::kLoginFailed);
  }
  options.OnLogin = [this](const bot::Client& client) {
    if (needs_.loggedIn) needs_.loggedIn(client.Name);
  };
  // The session loop decides what a failed login means.
  if (base::Error err = s->client->join(settings.MCServer, options); !err.ok()) {
    keepUnsent(s->lane->Stop());
    const std::string context = s->client->ForgeHandshake ? std::string(bot::kForgeOnly) + ": " : "";
    return base::Error::wrap(context, std::move(err), &services::kLoginFailed);
  }
  Leftover::Taken carried = leftover_->Take();
  if (!carried.lines.empty()) logging::Printf("sending {} chat lines the last session left", carried.lines.size());
  s->lane->TakeOver(std::move(carried.lines));
  // The lane's thread starts with the game (onGameStart).
  base::Error started = s->lookups->Start();
  if (!started.ok()) {
    s->client->Conn->Close();
    s->lookups->Stop();
    keepUnsent(s->lane->Stop());
    return started;
  }
  s->login->LoggedIn();
  s->connected.store(true);
  inGameOnce_.store(true);
  logging::Print("Login success");

  base::Error err;
  {
    // The game loop's lines are written when it has handled what came in,
    // not one write each: a burst of chat would otherwise cost a write per
    // line.
    logging::Hold hold;
    err = s->client->HandleGame();
  }
  s->client->Conn->Close();
  // Nothing of this session is said or done any more, and /list no longer
  // shows its players; what it accepted and did not say goes to the next.
  // A lookup still waiting for the store is not waited for: its decision
  // finds the lane stopped.
  s->ended.store(true);
  s->lookups->Stop();
  keepUnsent(s->lane->Stop());
  s->players->Clear();
  return err;
}

}  // namespace services::mc
