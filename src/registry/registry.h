// The registry codec of the play Login packet: the server's registries of
// chat types, damage types, dimension types, trims and biomes, decoded
// strictly (unknown keys fail) with the NBT codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "chat/type.h"
#include "nbt/nbt.h"

// The chat module's records carry no NBT knowledge; their keys live here.
template <>
struct nbt::Fields<chat::Style> {
  static constexpr auto get() {
    using S = chat::Style;
    return std::make_tuple(
        field("bold", &S::Bold, OmitEmpty), field("italic", &S::Italic, OmitEmpty),
        field("underlined", &S::UnderLined, OmitEmpty), field("strikethrough", &S::StrikeThrough, OmitEmpty),
        field("obfuscated", &S::Obfuscated, OmitEmpty), field("color", &S::Color, OmitEmpty),
        field("insertion", &S::Insertion, OmitEmpty), field("font", &S::Font, OmitEmpty));
  }
};

template <>
struct nbt::Fields<chat::Decoration> {
  static constexpr auto get() {
    using D = chat::Decoration;
    return std::make_tuple(field("translation_key", &D::TranslationKey), field("parameters", &D::Parameters),
                           field("style", &D::Style, OmitEmpty));
  }
};

namespace registry {

// One entry of a registry: a namespaced name, a numeric id and the element.
template <class E>
struct Entry {
  std::string Name;
  int32_t ID = 0;
  E Element{};

  static constexpr auto nbtFields() {
    return std::make_tuple(nbt::field("name", &Entry::Name), nbt::field("id", &Entry::ID),
                           nbt::field("element", &Entry::Element));
  }
};

template <class E>
struct Registry {
  std::string Type;
  std::vector<Entry<E>> Value;

  static constexpr auto nbtFields() {
    return std::make_tuple(nbt::field("type", &Registry::Type), nbt::field("value", &Registry::Value));
  }

  // The position of the first entry named exactly `name`, and its element;
  // -1 and null when there is none.
  std::pair<int32_t, const E*> Find(std::string_view name) const {
    for (size_t i = 0; i < Value.size(); i++) {
      if (Value[i].Name == name) return {static_cast<int32_t>(i), &Value[i].Element};
    }
    return {-1, nullptr};
  }

  // The element whose entry has this id: the entry at position id when its id
  // agrees (servers number entries 0, 1, 2 in list order), otherwise the
  // first such entry in list order; null when there is none.
  const E* FindByID(int32_t id) const {
    if (id >= 0 && static_cast<size_t>(id) < Value.size() && Value[static_cast<size_t>(id)].ID == id)
      return &Value[static_cast<size_t>(id)].Element;
    for (const auto& e : Value) {
      if (e.ID == id) return &e.Element;
    }
    return nullptr;
  }
};

struct ChatType {
  chat::Decoration Chat;
  chat::Decoration Narration;

  static constexpr auto nbtFields() {
    return std::make_tuple(nbt::field("chat", &ChatType::Chat), nbt::field("narration", &ChatType::Narration));
  }
};

struct DamageType {
  std::string MessageID;
  std::string Scaling;
  float Exhaustion = 0;
  std::string Effects;
  std::string DeathMessageType;

  static constexpr auto nbtFields() {
    using D = DamageType;
    return std::make_tuple(nbt::field("message_id", &D::MessageID), nbt::field("scaling", &D::Scaling),
                           nbt::field("exhaustion", &D::Exhaustion), nbt::field("effects", &D::Effects, nbt::OmitEmpty),
                           nbt::field("death_message_type", &D::DeathMessageType, nbt::OmitEmpty));
  }
};

struct Dimension {
  int64_t FixedTime = 0;
  bool HasSkylight = false;
  bool HasCeiling = false;
  bool Ultrawarm = false;
  bool Natural = false;
  double CoordinateScale = 0;
  bool BedWorks = false;
  uint8_t RespawnAnchorWorks = 0;
  int32_t MinY = 0;
  int32_t Height = 0;
  int32_t LogicalHeight = 0;
  std::string InfiniteBurn;
  std::string Effects;
  double AmbientLight = 0;
  uint8_t PiglinSafe = 0;
  uint8_t HasRaids = 0;
  nbt::RawMessage MonsterSpawnLightLevel;  // an integer or a compound, kept unparsed
  int32_t MonsterSpawnBlockLightLimit = 0;

  static constexpr auto nbtFields() {
    using D = Dimension;
    using nbt::field;
    return std::make_tuple(
        field("fixed_time", &D::FixedTime, nbt::OmitEmpty), field("has_skylight", &D::HasSkylight),
        field("has_ceiling", &D::HasCeiling), field("ultrawarm", &D::Ultrawarm), field("natural", &D::Natural),
        field("coordinate_scale", &D::CoordinateScale), field("bed_works", &D::BedWorks),
        field("respawn_anchor_works", &D::RespawnAnchorWorks), field("min_y", &D::MinY),
        field("height", &D::Height), field("logical_height", &D::LogicalHeight),
        field("infiniburn", &D::InfiniteBurn), field("effects", &D::Effects),
        field("ambient_light", &D::AmbientLight), field("piglin_safe", &D::PiglinSafe),
        field("has_raids", &D::HasRaids), field("monster_spawn_light_level", &D::MonsterSpawnLightLevel),
        field("monster_spawn_block_light_limit", &D::MonsterSpawnBlockLightLimit));
  }
};

// The codec itself: the payload of the root compound.
struct NetworkCodec {
  Registry<registry::ChatType> ChatType;
  Registry<registry::DamageType> DamageType;
  Registry<Dimension> DimensionType;
  Registry<nbt::RawMessage> TrimMaterial;
  Registry<nbt::RawMessage> TrimPattern;
  Registry<nbt::RawMessage> WorldGenBiome;

  static constexpr auto nbtFields() {
    using C = NetworkCodec;
    using nbt::field;
    return std::make_tuple(field("minecraft:chat_type", &C::ChatType),
                           field("minecraft:damage_type", &C::DamageType),
                           field("minecraft:dimension_type", &C::DimensionType),
                           field("minecraft:trim_material", &C::TrimMaterial),
                           field("minecraft:trim_pattern", &C::TrimPattern),
                           field("minecraft:worldgen/biome", &C::WorldGenBiome));
  }
};

}  // namespace registry
