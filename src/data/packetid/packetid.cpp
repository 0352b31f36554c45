#include "data/packetid/packetid.h"

namespace data::packetid {

namespace {

// Each name is the run of characters between two consecutive offsets.
constexpr char kClientboundNames[] =
    "BundleDelimiterClientboundAddEntityClientboundAddExperienceOrbClientboundAddPlayer"
    "ClientboundAnimateClientboundAwardStatsClientboundBlockChangedAck"
    "ClientboundBlockDestructionClientboundBlockEntityDataClientboundBlockEvent"
    "ClientboundBlockUpdateClientboundBossEventClientboundChangeDifficulty"
    "ClientboundChunksBiomesClientboundClearTitlesClientboundCommandSuggestions"
    "ClientboundCommandsClientboundContainerCloseClientboundContainerSetContent"
    "ClientboundContainerSetDataClientboundContainerSetSlotClientboundCooldown"
    "ClientboundCustomChatCompletionsClientboundCustomPayloadClientboundDamageEvent"
    "ClientboundDeleteChatClientboundDisconnectClientboundDisguisedChatClientboundEntityEvent"
    "ClientboundExplodeClientboundForgetLevelChunkClientboundGameEvent"
    "ClientboundHorseScreenOpenClientboundHurtAnimationClientboundInitializeBorder"
    "ClientboundKeepAliveClientboundLevelChunkWithLightClientboundLevelEvent"
    "ClientboundLevelParticlesClientboundLightUpdateClientboundLoginClientboundMapItemData"
    "ClientboundMerchantOffersClientboundMoveEntityPosClientboundMoveEntityPosRot"
    "ClientboundMoveEntityRotClientboundMoveVehicleClientboundOpenBookClientboundOpenScreen"
    "ClientboundOpenSignEditorClientboundPingClientboundPlaceGhostRecipe"
    "ClientboundPlayerAbilitiesClientboundPlayerChatClientboundPlayerCombatEnd"
    "ClientboundPlayerCombatEnterClientboundPlayerCombatKillClientboundPlayerInfoRemove"
    "ClientboundPlayerInfoUpdateClientboundPlayerLookAtClientboundPlayerPosition"
    "ClientboundRecipeClientboundRemoveEntitiesClientboundRemoveMobEffect"
    "ClientboundResourcePackClientboundRespawnClientboundRotateHead"
    "ClientboundSectionBlocksUpdateClientboundSelectAdvancementsTabClientboundServerData"
    "ClientboundSetActionBarTextClientboundSetBorderCenterClientboundSetBorderLerpSize"
    "ClientboundSetBorderSizeClientboundSetBorderWarningDelay"
    "ClientboundSetBorderWarningDistanceClientboundSetCameraClientboundSetCarriedItem"
    "ClientboundSetChunkCacheCenterClientboundSetChunkCacheRadius"
    "ClientboundSetDefaultSpawnPositionClientboundSetDisplayObjectiveClientboundSetEntityData"
    "ClientboundSetEntityLinkClientboundSetEntityMotionClientboundSetEquipment"
    "ClientboundSetExperienceClientboundSetHealthClientboundSetObjective"
    "ClientboundSetPassengersClientboundSetPlayerTeamClientboundSetScore"
    "ClientboundSetSimulationDistanceClientboundSetSubtitleTextClientboundSetTime"
    "ClientboundSetTitleTextClientboundSetTitlesAnimationClientboundSoundEntityClientboundSound"
    "ClientboundStopSoundClientboundSystemChatClientboundTabListClientboundTagQuery"
    "ClientboundTakeItemEntityClientboundTeleportEntityClientboundUpdateAdvancements"
    "ClientboundUpdateAttributesClientboundUpdateEnabledFeaturesClientboundUpdateMobEffect"
    "ClientboundUpdateRecipesClientboundUpdateTags";

constexpr uint16_t kClientboundIndex[] = {
    0, 15, 35, 62, 82, 100, 121, 147, 174, 200, 221, 243,
    263, 290, 313, 335, 364, 383, 408, 438, 465, 492, 511, 543,
    567, 589, 610, 631, 655, 677, 695, 722, 742, 768, 792, 819,
    839, 869, 890, 915, 937, 953, 975, 1000, 1024, 1051, 1075, 1097,
    1116, 1137, 1162, 1177, 1204, 1230, 1251, 1277, 1305, 1332, 1359, 1386,
    1409, 1434, 1451, 1476, 1502, 1525, 1543, 1564, 1594, 1626, 1647, 1674,
    1700, 1728, 1752, 1784, 1819, 1839, 1864, 1894, 1924, 1958, 1988, 2012,
    2036, 2062, 2085, 2109, 2129, 2152, 2176, 2200, 2219, 2251, 2277, 2295,
    2318, 2347, 2369, 2385, 2405, 2426, 2444, 2463, 2488, 2513, 2542, 2569,
    2601, 2627, 2651, 2672,
};

constexpr char kServerboundNames[] =
    "ServerboundAcceptTeleportationServerboundBlockEntityTagQueryServerboundChangeDifficulty"
    "ServerboundChatAckServerboundChatCommandServerboundChatServerboundChatSessionUpdate"
    "ServerboundClientCommandServerboundClientInformationServerboundCommandSuggestion"
    "ServerboundContainerButtonClickServerboundContainerClickServerboundContainerClose"
    "ServerboundCustomPayloadServerboundEditBookServerboundEntityTagQueryServerboundInteract"
    "ServerboundJigsawGenerateServerboundKeepAliveServerboundLockDifficulty"
    "ServerboundMovePlayerPosServerboundMovePlayerPosRotServerboundMovePlayerRot"
    "ServerboundMovePlayerStatusOnlyServerboundMoveVehicleServerboundPaddleBoat"
    "ServerboundPickItemServerboundPlaceRecipeServerboundPlayerAbilitiesServerboundPlayerAction"
    "ServerboundPlayerCommandServerboundPlayerInputServerboundPong"
    "ServerboundRecipeBookChangeSettingsServerboundRecipeBookSeenRecipeServerboundRenameItem"
    "ServerboundResourcePackServerboundSeenAdvancementsServerboundSelectTrade"
    "ServerboundSetBeaconServerboundSetCarriedItemServerboundSetCommandBlock"
    "ServerboundSetCommandMinecartServerboundSetCreativeModeSlotServerboundSetJigsawBlock"
    "ServerboundSetStructureBlockServerboundSignUpdateServerboundSwing"
    "ServerboundTeleportToEntityServerboundUseItemOnServerboundUseItem";

constexpr uint16_t kServerboundIndex[] = {
    0, 30, 60, 87, 105, 127, 142, 170, 194, 222, 250, 281,
    306, 331, 355, 374, 399, 418, 443, 463, 488, 512, 539, 563,
    594, 616, 637, 656, 678, 704, 727, 751, 773, 788, 823, 854,
    875, 898, 925, 947, 967, 992, 1018, 1047, 1077, 1102, 1130, 1151,
    1167, 1194, 1214, 1232,
};

static_assert(sizeof(kClientboundIndex) / sizeof(kClientboundIndex[0]) == ClientboundPacketIDGuard + 1);
static_assert(sizeof(kServerboundIndex) / sizeof(kServerboundIndex[0]) == ServerboundPacketIDGuard + 1);
static_assert(kClientboundIndex[ClientboundPacketIDGuard] == sizeof(kClientboundNames) - 1);
static_assert(kServerboundIndex[ServerboundPacketIDGuard] == sizeof(kServerboundNames) - 1);

template <size_t N, size_t M>
std::string name(const char (&names)[N], const uint16_t (&index)[M], std::string_view type, int32_t id) {
  // As unsigned, so that every negative value takes the numeric form.
  if (static_cast<uint32_t>(id) >= M - 1) return fmt::format("{}({})", type, id);
  return std::string(names + index[id], names + index[id + 1]);
}

}  // namespace

std::string String(ClientboundPacketID id) {
  return name(kClientboundNames, kClientboundIndex, "ClientboundPacketID", id);
}

std::string String(ServerboundPacketID id) {
  return name(kServerboundNames, kServerboundIndex, "ServerboundPacketID", id);
}

}  // namespace data::packetid
