// Player basics: what the server says about the bot's player and world at
// login and respawn, keep-alive and ping answers, brand and client settings after
// joining, and health, disconnect and position callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "bot/client.h"
#include "chat/message.h"
#include "net/packet/packet.h"
#include "registry/registry.h"

namespace bot::basic {

struct Settings {
  std::string Locale;
  int64_t ViewDistance = 0;
  int64_t ChatMode = 0;
  bool ChatColors = false;
  uint8_t DisplayedSkinParts = 0;
  int64_t MainHand = 0;
  bool EnableTextFiltering = false;
  bool AllowListing = false;
  std::string Brand;
};

extern const Settings DefaultSettings;

struct PlayerInfo {
  int32_t EID = 0;
  bool Hardcore = false;
  uint8_t Gamemode = 0;
  int8_t PrevGamemode = 0;
};

struct WorldInfo {
  registry::NetworkCodec RegistryCodec;
  std::string DimensionType;
  std::vector<std::string> DimensionNames;
  std::string DimensionName;
  int64_t HashedSeed = 0;
  int32_t MaxPlayers = 0;
  int32_t ViewDistance = 0;
  int32_t SimulationDistance = 0;
  bool ReducedDebugInfo = false;
  bool EnableRespawnScreen = false;
  bool IsDebug = false;
  bool IsFlat = false;
};

// Optional callbacks; an absent one is not registered.
struct EventsListener {
  std::function<base::Error()> GameStart{};
  std::function<base::Error(const chat::Message& reason)> Disconnect{};
  std::function<base::Error(float health, int32_t food, float saturation)> HealthChange{};
  std::function<base::Error()> Death{};
  std::function<base::Error(double x, double y, double z, float yaw, float pitch, uint8_t flags,
                            int32_t teleportID)>
      Teleported{};
  // The server told the bot its permission level (0-4), at join and
  // whenever an operator changes it.
  std::function<base::Error(int level)> PermissionLevel{};
};

// "bot/basic: " + the cause, keeping the cause reachable.
base::Error Error(base::Error cause);

// The two health callbacks' errors combined: "[a, b]" when both failed, the
// one that failed alone otherwise; unwraps to the first present.
base::Error updateHealthError(base::Error healthChange, base::Error death);

class Player {
 public:
  // Registers the login, keep-alive and respawn handlers (priority 0), then
  // the callbacks (priority 64). The client outlives the player.
  Player(bot::Client& c, Settings settings, EventsListener events);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Asks the server to respawn the player; may be called from any thread.
  base::Error Respawn();

  // The bot's permission level (0-4) from the entity event the server sends
  // for the bot's own entity (status 24-28); -1 until one has come.
  int PermissionLevel() const { return permissionLevel_.load(); }
  // The server's brand from its "minecraft:brand" message ("vanilla",
  // "Paper", ...); empty until one has come.
  std::string ServerBrand() const;

  bot::Client& c;
  bot::basic::Settings Settings;
  bot::basic::PlayerInfo PlayerInfo;
  bot::basic::WorldInfo WorldInfo;

 private:
  base::Error handleLoginPacket(const net::packet::Packet& p);
  base::Error handleKeepAlivePacket(const net::packet::Packet& p);
  base::Error handlePingPacket(const net::packet::Packet& p);
  base::Error handleRespawnPacket(const net::packet::Packet& p);
  base::Error handleEntityEvent(const net::packet::Packet& p);
  base::Error handleCustomPayload(const net::packet::Packet& p);

  std::function<base::Error(int level)> onPermissionLevel_;
  std::atomic<int> permissionLevel_{-1};
  mutable std::mutex brandMu_;
  std::string brand_;
};

std::unique_ptr<Player> NewPlayer(bot::Client& c, Settings settings, EventsListener events);

}  // namespace bot::basic
