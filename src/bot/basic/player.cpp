#include "bot/basic/player.h"

#include <cmath>

#include "data/packetid/packetid.h"
#include "net/packet/nbtfield.h"

namespace bot::basic {

namespace pk = net::packet;
using data::packetid::ClientboundPacketID;
using data::packetid::ServerboundPacketID;

const Settings DefaultSettings{
    .Locale = "zh_CN",
    .ViewDistance = 15,
    .ChatMode = 0,
    .ChatColors = false,
    .DisplayedSkinParts = 0x7E,
    .MainHand = 1,
    .EnableTextFiltering = false,
    .AllowListing = true,
    .Brand = "vanilla",
};

base::Error Error(base::Error cause) { return base::Error::wrap("bot/basic: ", std::move(cause)); }

base::Error updateHealthError(base::Error healthChange, base::Error death) {
  if (healthChange.ok() && death.ok()) return base::Error("nil");
  if (death.ok()) return healthChange;
  if (healthChange.ok()) return death;
  std::string text = "[" + healthChange.text() + ", " + death.text() + "]";
  return base::Error::withCause(std::move(text), std::move(healthChange));
}

Player::Player(bot::Client& client, bot::basic::Settings settings, EventsListener events)
    : c(client), Settings(std::move(settings)), onPermissionLevel_(events.PermissionLevel) {
  auto bind = [this](base::Error (Player::*f)(const pk::Packet&)) {
    return [this, f](const pk::Packet& p) { return (this->*f)(p); };
  };
  c.Events.AddListener(
      bot::PacketHandler{ClientboundPacketID::ClientboundLogin, 0, bind(&Player::handleLoginPacket)},
      bot::PacketHandler{ClientboundPacketID::ClientboundKeepAlive, 0, bind(&Player::handleKeepAlivePacket)},
      bot::PacketHandler{ClientboundPacketID::ClientboundRespawn, 0, bind(&Player::handleRespawnPacket)},
      bot::PacketHandler{ClientboundPacketID::ClientboundEntityEvent, 0, bind(&Player::handleEntityEvent)},
      bot::PacketHandler{ClientboundPacketID::ClientboundCustomPayload, 0, bind(&Player::handleCustomPayload)});
  c.Events.AddListener(bot::PacketHandler{ClientboundPacketID::ClientboundPing, 0, bind(&Player::handlePingPacket)});

  if (events.GameStart) {
    c.Events.AddListener(bot::PacketHandler{ClientboundPacketID::ClientboundLogin, 64,
                                            [f = events.GameStart](const pk::Packet&) { return f(); }});
  }
  if (events.Disconnect) {
    c.Events.AddListener(bot::PacketHandler{
        ClientboundPacketID::ClientboundDisconnect, 64, [f = events.Disconnect](const pk::Packet& p) {
          chat::Message reason;
          if (base::Error err = p.Scan(reason); !err.ok()) return Error(std::move(err));
          return f(reason);
        }});
  }
  if (events.HealthChange || events.Death) {
    c.Events.AddListener(bot::PacketHandler{
        ClientboundPacketID::ClientboundSetHealth, 64,
        [change = events.HealthChange, death = events.Death](const pk::Packet& p) {
          pk::Float health, saturation;
          pk::VarInt food;
          if (base::Error err = p.Scan(health, food, saturation); !err.ok()) return Error(std::move(err));
          base::Error changeErr, deathErr;
          if (change) changeErr = change(health, food, saturation);
          // NaN compares false, so a health that is not a number is no death.
          if (death && health.V <= 0) deathErr = death();
          if (changeErr.ok() && deathErr.ok()) return base::Error();
          return updateHealthError(std::move(changeErr), std::move(deathErr));
        }});
  }
  if (events.Teleported) {
    c.Events.AddListener(bot::PacketHandler{
        ClientboundPacketID::ClientboundPlayerPosition, 64, [f = events.Teleported](const pk::Packet& p) {
          pk::Double x, y, z;
          pk::Float yaw, pitch;
          pk::Byte flags;
          pk::VarInt id;
          if (base::Error err = p.Scan(x, y, z, yaw, pitch, flags, id); !err.ok()) return Error(std::move(err));
          return f(x, y, z, yaw, pitch, static_cast<uint8_t>(flags.V), id);
        }});
  }
}

base::Error Player::handleLoginPacket(const pk::Packet& p) {
  pk::Int eid;
  pk::Boolean hardcore;
  pk::UnsignedByte gamemode;
  pk::Byte prevGamemode;
  std::vector<pk::String> dimensionNames;
  registry::NetworkCodec codec;
  pk::String dimensionType, dimensionName;
  pk::Long hashedSeed;
  pk::VarInt maxPlayers, viewDistance, simulationDistance;
  pk::Boolean reducedDebugInfo, enableRespawnScreen, isDebug, isFlat;
  base::Error err = p.Scan(eid, hardcore, gamemode, prevGamemode, pk::Ary(dimensionNames),
                           pk::NBTField{"", &codec, false}, dimensionType, dimensionName, hashedSeed,
                           maxPlayers, viewDistance, simulationDistance, reducedDebugInfo,
                           enableRespawnScreen, isDebug, isFlat);
  if (!err.ok()) return Error(std::move(err));

  PlayerInfo = {eid, hardcore, gamemode, prevGamemode};
  WorldInfo.RegistryCodec = std::move(codec);
  WorldInfo.DimensionType = std::move(dimensionType);
  WorldInfo.DimensionNames.assign(dimensionNames.begin(), dimensionNames.end());
  WorldInfo.DimensionName = std::move(dimensionName);
  WorldInfo.HashedSeed = hashedSeed;
  WorldInfo.MaxPlayers = maxPlayers;
  WorldInfo.ViewDistance = viewDistance;
  WorldInfo.SimulationDistance = simulationDistance;
  WorldInfo.ReducedDebugInfo = reducedDebugInfo;
  WorldInfo.EnableRespawnScreen = enableRespawnScreen;
  WorldInfo.IsDebug = isDebug;
  WorldInfo.IsFlat = isFlat;

  if (base::Error err = c.Conn->WritePacket(pk::Marshal(ServerboundPacketID::ServerboundCustomPayload,
                                                        pk::String("minecraft:brand"),
                                                        pk::String(Settings.Brand)));
      !err.ok()) {
    return Error(std::move(err));
  }
  if (base::Error err = c.Conn->WritePacket(pk::Marshal(
          ServerboundPacketID::ServerboundClientInformation, pk::String(Settings.Locale),
          pk::Byte(static_cast<int8_t>(Settings.ViewDistance)), pk::VarInt(static_cast<int32_t>(Settings.ChatMode)),
          pk::Boolean(Settings.ChatColors), pk::UnsignedByte(Settings.DisplayedSkinParts),
          pk::VarInt(static_cast<int32_t>(Settings.MainHand)), pk::Boolean(Settings.EnableTextFiltering),
          pk::Boolean(Settings.AllowListing)));
      !err.ok()) {
    return Error(std::move(err));
  }
  return {};
}

base::Error Player::handleKeepAlivePacket(const pk::Packet& p) {
  pk::Long id;
  if (base::Error err = p.Scan(id); !err.ok()) return Error(std::move(err));
  // The answer may take a reserved slot behind chat that filled the queue.
  // Should even that be full, the session goes on: the server, not our
  // queue, decides when a missing answer has timed the bot out, and a closed
  // connection ends the game loop by itself.
  (void)c.Conn->WriteUrgent(pk::Packet{ServerboundPacketID::ServerboundKeepAlive, p.Data});
  return {};
}

// A ping is answered at once with a pong of the same id, in the order the
// pings came (ClientPacketListener.handlePing): anti-cheat plugins time
// their checks by it and drop a player who leaves pings unanswered.
base::Error Player::handlePingPacket(const pk::Packet& p) {
  pk::Int id;
  if (base::Error err = p.Scan(id); !err.ok()) return Error(std::move(err));
  if (base::Error err = c.Conn->WritePacket(pk::Marshal(ServerboundPacketID::ServerboundPong, id)); !err.ok()) {
    return Error(std::move(err));
  }
  return {};
}

base::Error Player::handleRespawnPacket(const pk::Packet& p) {
  pk::String dimensionType, dimensionName;
  pk::Long hashedSeed;
  pk::UnsignedByte gamemode;
  pk::Byte prevGamemode;
  pk::Boolean isDebug, isFlat, copyMeta;
  base::Error err =
      p.Scan(dimensionType, dimensionName, hashedSeed, gamemode, prevGamemode, isDebug, isFlat, copyMeta);
  if (!err.ok()) return Error(std::move(err));
  WorldInfo.DimensionType = std::move(dimensionType);
  WorldInfo.DimensionName = std::move(dimensionName);
  WorldInfo.HashedSeed = hashedSeed;
  PlayerInfo.Gamemode = gamemode;
  PlayerInfo.PrevGamemode = prevGamemode;
  WorldInfo.IsDebug = isDebug;
  WorldInfo.IsFlat = isFlat;
  return {};
}

base::Error Player::handleEntityEvent(const pk::Packet& p) {
  pk::Int eid;
  pk::Byte status;
  if (base::Error err = p.Scan(eid, status); !err.ok()) return Error(std::move(err));
  // Statuses 24 to 28 of the player's own entity carry its operator level.
  if (eid.V != PlayerInfo.EID || status.V < 24 || status.V > 28) return {};
  const int level = status.V - 24;
  permissionLevel_.store(level);
  return onPermissionLevel_ ? onPermissionLevel_(level) : base::Error();
}

base::Error Player::handleCustomPayload(const pk::Packet& p) {
  pk::String channel;
  pk::String brand;
  // Other channels carry data of their own, which is not read.
  if (base::Error err = p.Scan(channel); !err.ok() || channel != "minecraft:brand") return {};
  if (base::Error err = p.Scan(channel, brand); !err.ok()) return {};
  std::lock_guard lock(brandMu_);
  brand_ = std::move(static_cast<std::string&>(brand));
  return {};
}

std::string Player::ServerBrand() const {
  std::lock_guard lock(brandMu_);
  return brand_;
}

base::Error Player::Respawn() {
  std::shared_ptr<bot::Conn> conn = c.Conn;
  if (!conn) return Error(base::Error("not connected"));
  if (base::Error err = conn->WritePacket(pk::Marshal(ServerboundPacketID::ServerboundClientCommand, pk::VarInt(0)));
      !err.ok()) {
    return Error(std::move(err));
  }
  return {};
}

std::unique_ptr<Player> NewPlayer(bot::Client& c, bot::basic::Settings settings, EventsListener events) {
  return std::make_unique<Player>(c, std::move(settings), std::move(events));
}

}  // namespace bot::basic
