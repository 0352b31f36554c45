// Identifiers of the play-state packets of protocol 763, and their names.
// The handshake and login states use plain numbers (see the constants below).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace data::packetid {

enum ClientboundPacketID : int32_t {
  BundleDelimiter = 0,
  ClientboundAddEntity = 1,
  ClientboundAddExperienceOrb = 2,
  ClientboundAddPlayer = 3,
  ClientboundAnimate = 4,
  ClientboundAwardStats = 5,
  ClientboundBlockChangedAck = 6,
  ClientboundBlockDestruction = 7,
  ClientboundBlockEntityData = 8,
  ClientboundBlockEvent = 9,
  ClientboundBlockUpdate = 10,
  ClientboundBossEvent = 11,
  ClientboundChangeDifficulty = 12,
  ClientboundChunksBiomes = 13,
  ClientboundClearTitles = 14,
  ClientboundCommandSuggestions = 15,
  ClientboundCommands = 16,
  ClientboundContainerClose = 17,
  ClientboundContainerSetContent = 18,
  ClientboundContainerSetData = 19,
  ClientboundContainerSetSlot = 20,
  ClientboundCooldown = 21,
  ClientboundCustomChatCompletions = 22,
  ClientboundCustomPayload = 23,
  ClientboundDamageEvent = 24,
  ClientboundDeleteChat = 25,
  ClientboundDisconnect = 26,
  ClientboundDisguisedChat = 27,
  ClientboundEntityEvent = 28,
  ClientboundExplode = 29,
  ClientboundForgetLevelChunk = 30,
  ClientboundGameEvent = 31,
  ClientboundHorseScreenOpen = 32,
  ClientboundHurtAnimation = 33,
  ClientboundInitializeBorder = 34,
  ClientboundKeepAlive = 35,
  ClientboundLevelChunkWithLight = 36,
  ClientboundLevelEvent = 37,
  ClientboundLevelParticles = 38,
  ClientboundLightUpdate = 39,
  ClientboundLogin = 40,
  ClientboundMapItemData = 41,
  ClientboundMerchantOffers = 42,
  ClientboundMoveEntityPos = 43,
  ClientboundMoveEntityPosRot = 44,
  ClientboundMoveEntityRot = 45,
  ClientboundMoveVehicle = 46,
  ClientboundOpenBook = 47,
  ClientboundOpenScreen = 48,
  ClientboundOpenSignEditor = 49,
  ClientboundPing = 50,
  ClientboundPlaceGhostRecipe = 51,
  ClientboundPlayerAbilities = 52,
  ClientboundPlayerChat = 53,
  ClientboundPlayerCombatEnd = 54,
  ClientboundPlayerCombatEnter = 55,
  ClientboundPlayerCombatKill = 56,
  ClientboundPlayerInfoRemove = 57,
  ClientboundPlayerInfoUpdate = 58,
  ClientboundPlayerLookAt = 59,
  ClientboundPlayerPosition = 60,
  ClientboundRecipe = 61,
  ClientboundRemoveEntities = 62,
  ClientboundRemoveMobEffect = 63,
  ClientboundResourcePack = 64,
  ClientboundRespawn = 65,
  ClientboundRotateHead = 66,
  ClientboundSectionBlocksUpdate = 67,
  ClientboundSelectAdvancementsTab = 68,
  ClientboundServerData = 69,
  ClientboundSetActionBarText = 70,
  ClientboundSetBorderCenter = 71,
  ClientboundSetBorderLerpSize = 72,
  ClientboundSetBorderSize = 73,
  ClientboundSetBorderWarningDelay = 74,
  ClientboundSetBorderWarningDistance = 75,
  ClientboundSetCamera = 76,
  ClientboundSetCarriedItem = 77,
  ClientboundSetChunkCacheCenter = 78,
  ClientboundSetChunkCacheRadius = 79,
  ClientboundSetDefaultSpawnPosition = 80,
  ClientboundSetDisplayObjective = 81,
  ClientboundSetEntityData = 82,
  ClientboundSetEntityLink = 83,
  ClientboundSetEntityMotion = 84,
  ClientboundSetEquipment = 85,
  ClientboundSetExperience = 86,
  ClientboundSetHealth = 87,
  ClientboundSetObjective = 88,
  ClientboundSetPassengers = 89,
  ClientboundSetPlayerTeam = 90,
  ClientboundSetScore = 91,
  ClientboundSetSimulationDistance = 92,
  ClientboundSetSubtitleText = 93,
  ClientboundSetTime = 94,
  ClientboundSetTitleText = 95,
  ClientboundSetTitlesAnimation = 96,
  ClientboundSoundEntity = 97,
  ClientboundSound = 98,
  ClientboundStopSound = 99,
  ClientboundSystemChat = 100,
  ClientboundTabList = 101,
  ClientboundTagQuery = 102,
  ClientboundTakeItemEntity = 103,
  ClientboundTeleportEntity = 104,
  ClientboundUpdateAdvancements = 105,
  ClientboundUpdateAttributes = 106,
  ClientboundUpdateEnabledFeatures = 107,
  ClientboundUpdateMobEffect = 108,
  ClientboundUpdateRecipes = 109,
  ClientboundUpdateTags = 110,
};

// Number of named clientbound identifiers: the size of a per-identifier
// handler table.
inline constexpr int32_t ClientboundPacketIDGuard = 111;

enum ServerboundPacketID : int32_t {
  ServerboundAcceptTeleportation = 0,
  ServerboundBlockEntityTagQuery = 1,
  ServerboundChangeDifficulty = 2,
  ServerboundChatAck = 3,
  ServerboundChatCommand = 4,
  ServerboundChat = 5,
  ServerboundChatSessionUpdate = 6,
  ServerboundClientCommand = 7,
  ServerboundClientInformation = 8,
  ServerboundCommandSuggestion = 9,
  ServerboundContainerButtonClick = 10,
  ServerboundContainerClick = 11,
  ServerboundContainerClose = 12,
  ServerboundCustomPayload = 13,
  ServerboundEditBook = 14,
  ServerboundEntityTagQuery = 15,
  ServerboundInteract = 16,
  ServerboundJigsawGenerate = 17,
  ServerboundKeepAlive = 18,
  ServerboundLockDifficulty = 19,
  ServerboundMovePlayerPos = 20,
  ServerboundMovePlayerPosRot = 21,
  ServerboundMovePlayerRot = 22,
  ServerboundMovePlayerStatusOnly = 23,
  ServerboundMoveVehicle = 24,
  ServerboundPaddleBoat = 25,
  ServerboundPickItem = 26,
  ServerboundPlaceRecipe = 27,
  ServerboundPlayerAbilities = 28,
  ServerboundPlayerAction = 29,
  ServerboundPlayerCommand = 30,
  ServerboundPlayerInput = 31,
  ServerboundPong = 32,
  ServerboundRecipeBookChangeSettings = 33,
  ServerboundRecipeBookSeenRecipe = 34,
  ServerboundRenameItem = 35,
  ServerboundResourcePack = 36,
  ServerboundSeenAdvancements = 37,
  ServerboundSelectTrade = 38,
  ServerboundSetBeacon = 39,
  ServerboundSetCarriedItem = 40,
  ServerboundSetCommandBlock = 41,
  ServerboundSetCommandMinecart = 42,
  ServerboundSetCreativeModeSlot = 43,
  ServerboundSetJigsawBlock = 44,
  ServerboundSetStructureBlock = 45,
  ServerboundSignUpdate = 46,
  ServerboundSwing = 47,
  ServerboundTeleportToEntity = 48,
  ServerboundUseItemOn = 49,
  ServerboundUseItem = 50,
};

inline constexpr int32_t ServerboundPacketIDGuard = 51;

// The name for a named identifier, otherwise "ClientboundPacketID(<n>)"
// (negative values included).
std::string String(ClientboundPacketID id);
// The name, otherwise "ServerboundPacketID(<n>)".
std::string String(ServerboundPacketID id);

// Handshake and login identifiers.
namespace handshake {
inline constexpr int32_t ServerboundHandshake = 0;
}  // namespace handshake

namespace login {
inline constexpr int32_t ServerboundLoginStart = 0;
inline constexpr int32_t ServerboundEncryptionResponse = 1;
inline constexpr int32_t ServerboundLoginPluginResponse = 2;
inline constexpr int32_t ClientboundDisconnect = 0;
inline constexpr int32_t ClientboundEncryptionRequest = 1;
inline constexpr int32_t ClientboundLoginSuccess = 2;
inline constexpr int32_t ClientboundSetCompression = 3;
inline constexpr int32_t ClientboundLoginPluginRequest = 4;
}  // namespace login

}  // namespace data::packetid

template <>
struct fmt::formatter<data::packetid::ClientboundPacketID> : fmt::formatter<std::string_view> {
  auto format(data::packetid::ClientboundPacketID id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(data::packetid::String(id), ctx);
  }
};

template <>
struct fmt::formatter<data::packetid::ServerboundPacketID> : fmt::formatter<std::string_view> {
  auto format(data::packetid::ServerboundPacketID id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(data::packetid::String(id), ctx);
  }
};
