// One game session's own objects: the client and its services, the lane for
// everything the bot says, the store lookups, the gate's memory and the kick
// run's state. Its game server owns it; the gate and the kick run get the
// session they work for, and reach the server's shared parts through it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/msg/manager.h"
#include "bot/pack/pack.h"
#include "bot/playerlist/playerlist.h"
#include "bot/screen/screen.h"
#include "services/mc/gate.h"
#include "services/mc/lane.h"
#include "services/mc/login_watch.h"
#include "services/mc/lookups.h"

namespace services::mc {

class Server;

// Shared by the session's runner; the lookups' thread and the account's
// renewal timers hold it weakly.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(Server& s) : server(s) {}

  Server& server;  // outlives the session
  std::shared_ptr<bot::Client> client;
  std::unique_ptr<bot::basic::Player> player;
  std::shared_ptr<bot::playerlist::PlayerList> players;
  std::unique_ptr<bot::msg::Manager> chat;
  std::unique_ptr<bot::screen::Manager> screen;
  std::unique_ptr<bot::pack::Acceptor> packs;
  // Set once the login succeeded: from then on client->Conn and client->UUID
  // are set. The lane runs from the game start (the login packet) on.
  std::atomic<bool> connected{false};
  std::unique_ptr<Lane> lane;
  // The server's login plugin, if it has one: holds the lane until it let
  // the bot in.
  std::unique_ptr<LoginWatch> login;
  // The gate's and the kick run's store lookups, off the lane's thread, on
  // the binding store the session was given.
  std::unique_ptr<Lookups> lookups;
  GateMemory gated;
  // The lane's thread only.
  bool kickRunGoing = false;
  bool gameStarted = false;  // the game task only
  std::atomic<bool> noKickTold{false};
  // Set when the login was the account's and the server encrypted it: the
  // chat session to start at join. Written before the login, read by the
  // game task.
  std::optional<bot::msg::ChatKey> chatKey;
  // The session's game loop has ended.
  std::atomic<bool> ended{false};

  // Kicking needs permission level 3; nothing is kicked before the level is
  // known.
  bool canKick() const { return player->PermissionLevel() >= 3; }
  // The bot's own entry, by the UUID of its login.
  bool isBot(const net::packet::UUID& id) const { return id == client->UUID; }
};

// The post, once per session, when the bot cannot kick.
inline constexpr std::string_view kNoKickPermission =
    "机器人没有踢人权限（需要管理员 3 级），无法踢出未绑定的玩家";
// How long a /talk line may wait in the lane before it is refused.
inline constexpr std::chrono::seconds kTalkMaxWait{30};
// Kick runs: one a minute, at most 20 kicks a second.
inline constexpr std::chrono::minutes kKickPeriod{1};
inline constexpr std::chrono::milliseconds kKickStep{50};
// The arm swing that keeps the server's idle timer from running out.
inline constexpr std::chrono::minutes kSwingPeriod{1};

// The join gate for one player, named by a join line (no UUID yet) or by a
// tab-list addition: after 3 s the player, if still in the tab list, is told
// by binding status and, where the status says so, kicked after a further
// wait if still there.
void startGate(Session& s, std::string name, std::optional<net::packet::UUID> id);
// A kick run now and then every minute, on the session's lane; a run still
// going when the next is due makes that one skip.
void startKickRuns(Session& s);

}  // namespace services::mc
