#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../nbt/bytes.h"
#include "capture.h"
#include "chat/type.h"
#include "registry/registry.h"

namespace {

using namespace nbt;
using nbt_test::Bytes;
using nbt_test::root;
using registry::NetworkCodec;
using registry::Registry;
using registry_test::codecOffset;
using registry_test::kLoginDir;
using registry_test::readFile;

struct Capture {
  std::vector<uint8_t> raw = readFile(kLoginDir + "1.raw");
  nlohmann::json json = nlohmann::json::parse(readFile(kLoginDir + "1.json"));
  size_t offset = codecOffset(raw);
  std::span<const uint8_t> codec() const { return std::span<const uint8_t>(raw).subspan(offset); }
};

TEST(Codec, CapturedLoginDecodesStrictly) {
  Capture c;
  NetworkCodec codec;
  Decoder d(c.codec());
  auto name = d.DisallowUnknownFields().Decode(codec);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "");

  // Decoding stopped exactly at the codec's end: the next Login field, the
  // world type, is a String "minecraft:overworld".
  size_t next = c.offset + d.consumed();
  ASSERT_LT(next, c.raw.size());
  EXPECT_EQ(c.raw[next], 19);
  EXPECT_EQ(std::string(c.raw.begin() + next + 1, c.raw.begin() + next + 20), "minecraft:overworld");

  EXPECT_EQ(codec.ChatType.Type, "minecraft:chat_type");
  ASSERT_EQ(codec.ChatType.Value.size(), 7u);
  const registry::ChatType* chatType = codec.ChatType.FindByID(0);
  ASSERT_NE(chatType, nullptr);
  EXPECT_EQ(codec.ChatType.Find("minecraft:chat").first, 0);
  EXPECT_EQ(chatType->Chat, (chat::Decoration{"chat.type.text", {"sender", "content"}, std::nullopt}));
  EXPECT_EQ(chatType->Narration, (chat::Decoration{"chat.type.text.narrate", {"sender", "content"}, std::nullopt}));

  chat::Type t;
  t.ID = 0;
  t.SenderName = chat::Message("Steve");
  EXPECT_EQ(t.Decorate(chat::Message("hi"), chatType->Chat).String(), "<Steve> hi");

  // The other registries, field by field against the capture's JSON.
  const auto& j = c.json["dimensionCodec"]["value"];
  const auto& dims = j["minecraft:dimension_type"]["value"]["value"]["value"]["value"];
  ASSERT_EQ(codec.DimensionType.Value.size(), dims.size());
  for (size_t i = 0; i < dims.size(); i++) {
    const auto& e = dims[i]["element"]["value"];
    const registry::Dimension& dim = codec.DimensionType.Value[i].Element;
    SCOPED_TRACE(dims[i]["name"]["value"].get<std::string>());
    EXPECT_EQ(codec.DimensionType.Value[i].Name, dims[i]["name"]["value"]);
    EXPECT_EQ(dim.MinY, e["min_y"]["value"]);
    EXPECT_EQ(dim.Height, e["height"]["value"]);
    EXPECT_EQ(dim.HasSkylight, e["has_skylight"]["value"] != 0);
    EXPECT_EQ(dim.HasCeiling, e["has_ceiling"]["value"] != 0);
    EXPECT_EQ(dim.PiglinSafe, e["piglin_safe"]["value"]);
    EXPECT_EQ(dim.HasRaids, e["has_raids"]["value"]);
    EXPECT_EQ(dim.RespawnAnchorWorks, e["respawn_anchor_works"]["value"]);
    EXPECT_FLOAT_EQ(dim.AmbientLight, e["ambient_light"]["value"].get<double>());
    EXPECT_EQ(dim.CoordinateScale, e["coordinate_scale"]["value"].get<double>());
    EXPECT_EQ(dim.InfiniteBurn, e["infiniburn"]["value"]);
    EXPECT_EQ(dim.Effects, e["effects"]["value"]);
    EXPECT_EQ(dim.FixedTime, e.contains("fixed_time") ? e["fixed_time"]["value"][1].get<int64_t>() : 0);
    // Both forms of the light level are kept raw: a compound and an int.
    std::string kind = e["monster_spawn_light_level"]["type"];
    EXPECT_EQ(dim.MonsterSpawnLightLevel.Type, kind == "int" ? TagInt : TagCompound);
  }
  const auto* nether = codec.DimensionType.Find("minecraft:the_nether").second;
  ASSERT_NE(nether, nullptr);
  EXPECT_EQ(nether->MonsterSpawnLightLevel.String(), "7");
  EXPECT_EQ(codec.DimensionType.Find("minecraft:overworld").second->MonsterSpawnLightLevel.String(),
            R"({type:"minecraft:uniform",value:{min_inclusive:0,max_inclusive:7}})");

  const auto& damage = j["minecraft:damage_type"]["value"]["value"]["value"]["value"];
  ASSERT_EQ(codec.DamageType.Value.size(), damage.size());
  for (size_t i = 0; i < damage.size(); i++) {
    const auto& e = damage[i]["element"]["value"];
    const auto& dt = codec.DamageType.Value[i].Element;
    EXPECT_EQ(dt.MessageID, e["message_id"]["value"]);
    EXPECT_EQ(dt.Scaling, e["scaling"]["value"]);
    EXPECT_FLOAT_EQ(dt.Exhaustion, e["exhaustion"]["value"].get<float>());
    EXPECT_EQ(dt.Effects, e.contains("effects") ? e["effects"]["value"].get<std::string>() : "");
    EXPECT_EQ(dt.DeathMessageType,
              e.contains("death_message_type") ? e["death_message_type"]["value"].get<std::string>() : "");
  }
  EXPECT_EQ(codec.WorldGenBiome.Value.size(), j["minecraft:worldgen/biome"]["value"]["value"]["value"]["value"].size());
  EXPECT_EQ(codec.TrimMaterial.Value.size(), j["minecraft:trim_material"]["value"]["value"]["value"]["value"].size());
  EXPECT_EQ(codec.TrimPattern.Value.size(), j["minecraft:trim_pattern"]["value"]["value"]["value"]["value"].size());
}

// The generic tree of the whole codec against the capture's JSON (written by
// an independent decoder), value by value.
void expectSame(const Value& v, const nlohmann::json& j, const std::string& path) {
  const std::string type = j["type"];
  const auto& x = j["value"];
  SCOPED_TRACE(path);
  if (type == "compound") {
    const auto* c = v.get_if<Compound>();
    ASSERT_NE(c, nullptr);
    // A list of compounds carries its values as an array of plain objects.
    ASSERT_EQ(c->size(), x.size());
    for (const auto& [k, sub] : x.items()) {
      auto it = c->find(k);
      ASSERT_NE(it, c->end()) << k;
      expectSame(it->second, sub, path + "/" + k);
    }
  } else if (type == "list") {
    const auto* l = v.get_if<List>();
    ASSERT_NE(l, nullptr);
    const auto& elems = x["value"];
    ASSERT_EQ(l->size(), elems.size());
    for (size_t i = 0; i < l->size(); i++) {
      nlohmann::json wrapped = {{"type", x["type"]}, {"value", elems[i]}};
      expectSame((*l)[i], wrapped, path + "[" + std::to_string(i) + "]");
    }
  } else if (type == "string") {
    ASSERT_NE(v.get_if<std::string>(), nullptr);
    EXPECT_EQ(*v.get_if<std::string>(), x.get<std::string>());
  } else if (type == "byte") {
    ASSERT_NE(v.get_if<int8_t>(), nullptr);
    EXPECT_EQ(*v.get_if<int8_t>(), x.get<int>());
  } else if (type == "short") {
    ASSERT_NE(v.get_if<int16_t>(), nullptr);
    EXPECT_EQ(*v.get_if<int16_t>(), x.get<int>());
  } else if (type == "int") {
    ASSERT_NE(v.get_if<int32_t>(), nullptr);
    EXPECT_EQ(*v.get_if<int32_t>(), x.get<int32_t>());
  } else if (type == "long") {
    ASSERT_NE(v.get_if<int64_t>(), nullptr);
    int64_t want = (static_cast<int64_t>(x[0].get<int32_t>()) << 32) | static_cast<uint32_t>(x[1].get<int32_t>());
    EXPECT_EQ(*v.get_if<int64_t>(), want);
  } else if (type == "float") {
    ASSERT_NE(v.get_if<float>(), nullptr);
    EXPECT_FLOAT_EQ(*v.get_if<float>(), x.get<float>());
  } else if (type == "double") {
    ASSERT_NE(v.get_if<double>(), nullptr);
    EXPECT_DOUBLE_EQ(*v.get_if<double>(), x.get<double>());
  } else {
    ADD_FAILURE() << "kind not in the capture before: " << type;
  }
}

TEST(Codec, GenericTreeMatchesTheIndependentDecoding) {
  Capture c;
  Value v;
  ASSERT_TRUE(Unmarshal(c.codec(), v).ok());
  expectSame(v, c.json["dimensionCodec"], "");

  // Written again it has the codec's length (the tree sorts the keys, so the
  // bytes differ in order only) and reads back to the same tree.
  std::vector<uint8_t> out;
  ASSERT_TRUE(Marshal(out, v).ok());
  size_t used = 0;
  Value back;
  ASSERT_TRUE(Unmarshal(c.codec(), back, &used).ok());
  EXPECT_EQ(out.size(), used);
  Value again;
  ASSERT_TRUE(Unmarshal(out, again).ok());
  EXPECT_EQ(again, v);
}

// A minimal codec holding one dimension type whose element the caller fills.
Bytes codecWithDimension(const std::function<void(Bytes&)>& element) {
  Bytes b = root().tag(TagCompound, "minecraft:dimension_type").tag(TagString, "type").str("minecraft:dimension_type")
                .tag(TagList, "value").list(TagCompound, 1)
                .tag(TagString, "name").str("minecraft:overworld").tag(TagInt, "id").i32(0)
                .tag(TagCompound, "element");
  element(b);
  return b.end().end().end().end();
}

base::Error decodeStrict(std::span<const uint8_t> in, NetworkCodec& codec) {
  return Unmarshal(in, codec, nullptr, true);
}

TEST(Codec, StrictDecodingRejectsUnknownKeysAtEveryLevel) {
  NetworkCodec codec;
  base::Error e = decodeStrict(codecWithDimension([](Bytes& b) { b.tag(TagByte, "foo").u8(1); }), codec);
  EXPECT_EQ(e.text(),
            "nbt: fail to decode tag \"\": fail to decode tag \"minecraft:dimension_type\": fail to decode tag "
            "\"value\": fail to decode tag \"element\": unknown field \"foo\"");

  e = decodeStrict(root().tag(TagCompound, "minecraft:chat_type").tag(TagString, "type").str("x")
                       .tag(TagList, "value").list(TagCompound, 1).tag(TagCompound, "element")
                       .tag(TagCompound, "chat").tag(TagCompound, "style").tag(TagByte, "shadow").u8(1)
                       .end().end().end().end().end().end(),
                   codec);
  EXPECT_EQ(e.text(),
            "nbt: fail to decode tag \"\": fail to decode tag \"minecraft:chat_type\": fail to decode tag \"value\": "
            "fail to decode tag \"element\": fail to decode tag \"chat\": fail to decode tag \"style\": "
            "unknown field \"shadow\"");

  e = decodeStrict(root().tag(TagCompound, "minecraft:banner_pattern").end().end(), codec);
  EXPECT_EQ(e.text(), "nbt: fail to decode tag \"\": unknown field \"minecraft:banner_pattern\"");

  e = decodeStrict(codecWithDimension([](Bytes& b) { b.tag(TagString, "min_y").str("-64"); }), codec);
  EXPECT_EQ(e.text(),
            "nbt: fail to decode tag \"\": fail to decode tag \"minecraft:dimension_type\": fail to decode tag "
            "\"value\": fail to decode tag \"element\": fail to decode tag \"min_y\": cannot parse TagString as int32");

  // Trims, biomes and the light level hold anything.
  NetworkCodec ok;
  ASSERT_TRUE(decodeStrict(root().tag(TagCompound, "minecraft:worldgen/biome").tag(TagList, "value")
                               .list(TagCompound, 1).tag(TagCompound, "element").tag(TagByte, "anything").u8(1)
                               .end().end().end().end(),
                           ok).ok());
  EXPECT_EQ(ok.WorldGenBiome.Value[0].Element.String(), "{anything:1B}");
}

TEST(Codec, MissingRegistriesStayEmpty) {
  NetworkCodec codec;
  Bytes in = codecWithDimension([](Bytes& b) {
    b.tag(TagByte, "has_raids").u8(0xFF).tag(TagByte, "bed_works").u8(2).tag(TagFloat, "ambient_light").f32(0.5f)
        .tag(TagInt, "monster_spawn_light_level").i32(7);
  });
  ASSERT_TRUE(decodeStrict(in, codec).ok());
  EXPECT_EQ(codec.ChatType.FindByID(0), nullptr);
  EXPECT_EQ(codec.ChatType.Find("minecraft:chat").first, -1);
  const auto* dim = codec.DimensionType.FindByID(0);
  ASSERT_NE(dim, nullptr);
  EXPECT_EQ(dim->HasRaids, 255);
  EXPECT_TRUE(dim->BedWorks);
  EXPECT_EQ(dim->AmbientLight, 0.5);
  EXPECT_EQ(dim->MonsterSpawnLightLevel.String(), "7");
}

Registry<int32_t> withIDs(std::vector<int32_t> ids) {
  Registry<int32_t> r;
  for (size_t i = 0; i < ids.size(); i++)
    r.Value.push_back({"e" + std::to_string(i), ids[i], static_cast<int32_t>(i) * 100});
  return r;
}

TEST(Registry, FindByID) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    int32_t id;
    int32_t wantPosition;  // -1: nothing
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}, 2, 2},
      {"by search", {5, 7}, 7, 1},
      {"position disagrees with id", {5, 7}, 1, -1},
      {"negative", {5, 7}, -1, -1},
      {"beyond the end", {0, 1}, 2, -1},
      {"duplicate id at its own position", {1, 1}, 1, 1},
      {"first of duplicates by search", {3, 9, 9}, 9, 1},
      {"empty", {}, 0, -1},
  };
  for (const auto& c : cases) {
    auto r = withIDs(c.ids);
    const int32_t* got = r.FindByID(c.id);
    if (c.wantPosition < 0) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      EXPECT_EQ(got, &r.Value[static_cast<size_t>(c.wantPosition)].Element) << c.name;
    }
  }
}

TEST(Registry, FindGivesThePositionNotTheID) {
  auto r = withIDs({5, 7, 7});
  r.Value[2].Name = "e1";
  auto [pos, elem] = r.Find("e0");
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(elem, &r.Value[0].Element);
  EXPECT_EQ(r.Find("e1").first, 1);
  auto [none, missing] = r.Find("E0");
  EXPECT_EQ(none, -1);
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
