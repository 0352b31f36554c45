#include "bot/basic/player.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bot/conn.h"
#include "data/packetid/packetid.h"
#include "support/capture.h"
#include "support/conn_pair.h"

namespace {

namespace pk = net::packet;
using data::packetid::ClientboundPacketID;
using data::packetid::ServerboundPacketID;

// The captures write a 64-bit number as [high, low] 32-bit halves.
int64_t seed(const nlohmann::json& halves) {
  return static_cast<int64_t>((static_cast<uint64_t>(halves[0].get<int64_t>()) << 32) |
                              static_cast<uint32_t>(halves[1].get<int64_t>()));
}

TEST(PlayerBasics, HealthCallbacks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float health;
    bool death;
  } cases[] = {{0, true}, {-1, true}, {0.5f, false}, {20, false}, {nan, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    auto client = bot::NewClient();
    int changes = 0, deaths = 0;
    float gotHealth = -99, gotSat = -99;
    int32_t gotFood = -99;
    auto player = bot::basic::NewPlayer(*client, bot::basic::DefaultSettings,
                                        {.HealthChange =
                                             [&](float h, int32_t food, float sat) {
                                               ++changes;
                                               gotHealth = h, gotFood = food, gotSat = sat;
                                               return base::Error();
                                             },
                                         .Death =
                                             [&] {
                                               ++deaths;
                                               return base::Error();
                                             }});
    base::Error err = client->Events.handlePacket(
        pk::Marshal(ClientboundPacketID::ClientboundSetHealth, pk::Float(c.health), pk::VarInt(17), pk::Float(2.5f)));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(deaths, c.death ? 1 : 0);
    EXPECT_EQ(gotFood, 17);
    EXPECT_EQ(gotSat, 2.5f);
    if (!std::isnan(c.health)) {
      EXPECT_EQ(gotHealth, c.health);
    }
  }
}

TEST(PlayerBasics, HealthCallbackErrorsCombine) {
  struct Case {
    const char* change;
    const char* death;
    const char* want;
  } cases[] = {{"a", "b", "[a, b]"}, {nullptr, "b", "b"}, {"a", nullptr, "a"}};
  for (const Case& c : cases) {
    auto client = bot::NewClient();
    auto player = bot::basic::NewPlayer(
        *client, bot::basic::DefaultSettings,
        {.HealthChange = [&](float, int32_t, float) { return c.change ? base::Error(c.change) : base::Error(); },
         .Death = [&] { return c.death ? base::Error(c.death) : base::Error(); }});
    base::Error err = client->Events.handlePacket(
        pk::Marshal(ClientboundPacketID::ClientboundSetHealth, pk::Float(0), pk::VarInt(0), pk::Float(0)));
    EXPECT_EQ(err.text(), std::string("handle packet ClientboundSetHealth error: ") + c.want);
  }
  // Unwrapping gives the first present error.
  base::Error a("a"), b("b");
  EXPECT_EQ(bot::basic::updateHealthError(a, b).cause().text(), "a");
  EXPECT_EQ(bot::basic::updateHealthError(base::Error(), base::Error()).text(), "nil");
}

TEST(PlayerBasics, DisconnectAndPositionCallbacks) {
  auto client = bot::NewClient();
  std::string reason;
  std::vector<double> pos;
  auto player = bot::basic::NewPlayer(
      *client, bot::basic::DefaultSettings,
      {.Disconnect =
           [&](const chat::Message& m) {
             reason = m.ClearString();
             return base::Error("disconnect: " + m.String());
           },
       .Teleported =
           [&](double x, double y, double z, float yaw, float pitch, uint8_t flags, int32_t id) {
             pos = {x, y, z, yaw, pitch, double(flags), double(id)};
             return base::Error();
           }});
  base::Error err = client->Events.handlePacket(
      pk::Marshal(ClientboundPacketID::ClientboundDisconnect, pk::String(R"({"text":"bye"})")));
  EXPECT_EQ(reason, "bye");
  EXPECT_EQ(err.text(), "handle packet ClientboundDisconnect error: disconnect: bye");

  ASSERT_TRUE(client->Events
                  .handlePacket(pk::Marshal(ClientboundPacketID::ClientboundPlayerPosition, pk::Double(1.5),
                                            pk::Double(64), pk::Double(-3), pk::Float(90), pk::Float(-10),
                                            pk::Byte(int8_t(0x81)), pk::VarInt(42)))
                  .ok());
  EXPECT_EQ(pos, (std::vector<double>{1.5, 64, -3, 90, -10, 0x81, 42}));

  // A payload cut short is a "bot/basic: " error.
  err = client->Events.handlePacket(pk::Packet{ClientboundPacketID::ClientboundPlayerPosition, {1, 2}});
  EXPECT_EQ(err.text(),
            "handle packet ClientboundPlayerPosition error: bot/basic: scanning packet field[0] error: unexpected EOF");
}

// The game-start callback runs before the login is stored and answered.
TEST(PlayerBasics, LoginCaptureStoredAndAnswered) {
  testsupport::ConnPair pair;
  auto& client = *pair.client;
  std::vector<std::string> order;
  auto player = bot::basic::NewPlayer(client, bot::basic::DefaultSettings, {.GameStart = [&] {
                                        order.push_back("start");
                                        return base::Error();
                                      }});
  auto capture = testsupport::loadPacket("login", 1);
  auto j = testsupport::loadJSON("login", 1);
  ASSERT_EQ(capture.ID, ClientboundPacketID::ClientboundLogin);
  base::Error err = client.Events.handlePacket(capture);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(order, std::vector<std::string>{"start"});

  EXPECT_EQ(player->PlayerInfo.EID, j["entityId"].get<int>());
  EXPECT_EQ(player->PlayerInfo.Hardcore, j["isHardcore"].get<bool>());
  EXPECT_EQ(player->PlayerInfo.Gamemode, j["gameMode"].get<int>());
  EXPECT_EQ(player->PlayerInfo.PrevGamemode, j["previousGameMode"].get<int>());
  EXPECT_EQ(player->WorldInfo.DimensionNames, j["worldNames"].get<std::vector<std::string>>());
  EXPECT_EQ(player->WorldInfo.DimensionType, j["worldType"].get<std::string>());
  EXPECT_EQ(player->WorldInfo.DimensionName, j["worldName"].get<std::string>());
  EXPECT_EQ(player->WorldInfo.HashedSeed, seed(j["hashedSeed"]));
  EXPECT_EQ(player->WorldInfo.MaxPlayers, j["maxPlayers"].get<int>());
  EXPECT_EQ(player->WorldInfo.ViewDistance, j["viewDistance"].get<int>());
  EXPECT_EQ(player->WorldInfo.SimulationDistance, j["simulationDistance"].get<int>());
  EXPECT_EQ(player->WorldInfo.ReducedDebugInfo, j["reducedDebugInfo"].get<bool>());
  EXPECT_EQ(player->WorldInfo.EnableRespawnScreen, j["enableRespawnScreen"].get<bool>());
  EXPECT_EQ(player->WorldInfo.IsDebug, j["isDebug"].get<bool>());
  EXPECT_EQ(player->WorldInfo.IsFlat, j["isFlat"].get<bool>());
  ASSERT_NE(player->WorldInfo.RegistryCodec.ChatType.FindByID(0), nullptr);

  pk::Packet brand = pair.next();
  EXPECT_EQ(brand.ID, ServerboundPacketID::ServerboundCustomPayload);
  pk::String channel, name;
  ASSERT_TRUE(brand.Scan(channel, name).ok());
  EXPECT_EQ(channel, "minecraft:brand");
  EXPECT_EQ(name, "vanilla");
  pk::Packet info = pair.next();
  EXPECT_EQ(info.ID, ServerboundPacketID::ServerboundClientInformation);
  EXPECT_EQ(info.Data, (std::vector<uint8_t>{0x05, 0x7A, 0x68, 0x5F, 0x43, 0x4E, 0x0F, 0x00, 0x00, 0x7E, 0x01, 0x00, 0x01}));
}

TEST(PlayerBasics, LoginWithUnknownRegistryFailsAndSendsNothing) {
  testsupport::ConnPair pair;
  auto player = bot::basic::NewPlayer(*pair.client, bot::basic::DefaultSettings, {});
  pk::Builder b;
  b.WriteField(pk::Int(1), pk::Boolean(false), pk::UnsignedByte(0), pk::Byte(-1), pk::VarInt(0));
  std::map<std::string, std::map<std::string, std::string>> codec{{"minecraft:unknown", {{"type", "x"}}}};
  ASSERT_TRUE(nbt::Marshal(b.Buffer(), codec, "").ok());
  base::Error err = pair.client->Events.handlePacket(std::move(b).Packet(ClientboundPacketID::ClientboundLogin));
  EXPECT_NE(err.text().find("bot/basic: scanning packet field[5] error: "), std::string::npos) << err.text();
  EXPECT_TRUE(pair.nothingSent());
}

TEST(PlayerBasics, KeepAliveEchoedByteForByte) {
  testsupport::ConnPair pair;
  auto player = bot::basic::NewPlayer(*pair.client, bot::basic::DefaultSettings, {});
  for (int n : testsupport::captureNumbers("keep_alive")) {
    auto p = testsupport::loadPacket("keep_alive", n);
    ASSERT_TRUE(pair.client->Events.handlePacket(p).ok());
    pk::Packet echo = pair.next();
    EXPECT_EQ(echo.ID, ServerboundPacketID::ServerboundKeepAlive);
    EXPECT_EQ(echo.Data, p.Data);
  }
  std::vector<uint8_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(pair.client->Events.handlePacket({ClientboundPacketID::ClientboundKeepAlive, nine}).ok());
  EXPECT_EQ(pair.next().Data, nine);
  base::Error err = pair.client->Events.handlePacket({ClientboundPacketID::ClientboundKeepAlive, {1, 2}});
  EXPECT_NE(err.text().find("bot/basic: scanning packet field[0] error: unexpected EOF"), std::string::npos);
}

// Anti-cheat plugins count down from -1, or use any other int.
TEST(PlayerBasics, EveryPingAnsweredWithItsIdInOrder) {
  testsupport::ConnPair pair;
  auto player = bot::basic::NewPlayer(*pair.client, bot::basic::DefaultSettings, {});
  const int32_t ids[] = {-1, -2, 0, 7, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 7};
  for (int32_t id : ids) {
    ASSERT_TRUE(pair.client->Events.handlePacket(pk::Marshal(ClientboundPacketID::ClientboundPing, pk::Int(id))).ok());
  }
  for (int32_t id : ids) {
    pk::Packet pong = pair.next();
    ASSERT_EQ(pong.ID, ServerboundPacketID::ServerboundPong);
    EXPECT_EQ(pong.Data, pk::Marshal(ServerboundPacketID::ServerboundPong, pk::Int(id)).Data) << id;
  }
  base::Error err = pair.client->Events.handlePacket({ClientboundPacketID::ClientboundPing, {1, 2, 3}});
  EXPECT_NE(err.text().find("bot/basic: scanning packet field[0] error: unexpected EOF"), std::string::npos)
      << err.text();
  EXPECT_TRUE(pair.nothingSent());
}

// Chat filled the send queue while the server reads nothing: the keep-alive
// answer is still queued, and the session goes on. It reaches the server
// behind the lines queued before it.
TEST(PlayerBasics, KeepAliveAnsweredBehindAFullSendQueue) {
  testsupport::ConnPair pair;
  auto player = bot::basic::NewPlayer(*pair.client, bot::basic::DefaultSettings, {});
  const std::vector<uint8_t> line(64 * 1024, 7);
  size_t queued = 0;
  for (base::Error err; err.ok(); ++queued) {
    err = pair.client->Conn->WritePacket(pk::Packet{ServerboundPacketID::ServerboundChat, line});
    ASSERT_LT(queued, 10000u) << "the queue never filled";
    if (!err.ok()) {
      ASSERT_TRUE(err.is(bot::kQueueFull)) << err.text();
    }
  }
  --queued;
  const std::vector<uint8_t> id{0, 0, 0, 0, 0, 0, 0, 42};
  base::Error err = pair.client->Events.handlePacket({ClientboundPacketID::ClientboundKeepAlive, id});
  EXPECT_TRUE(err.ok()) << err.text();
  for (size_t i = 0; i < queued; ++i) ASSERT_EQ(pair.next().ID, ServerboundPacketID::ServerboundChat) << i;
  pk::Packet answer = pair.next();
  EXPECT_EQ(answer.ID, ServerboundPacketID::ServerboundKeepAlive);
  EXPECT_EQ(answer.Data, id);
}

TEST(PlayerBasics, RespawnCapturesAndRequest) {
  testsupport::ConnPair pair;
  auto player = bot::basic::NewPlayer(*pair.client, bot::basic::DefaultSettings, {});
  for (int n : testsupport::captureNumbers("respawn")) {
    SCOPED_TRACE(n);
    auto j = testsupport::loadJSON("respawn", n);
    ASSERT_TRUE(pair.client->Events.handlePacket(testsupport::loadPacket("respawn", n)).ok());
    EXPECT_EQ(player->WorldInfo.DimensionType, j["dimension"].get<std::string>());
    EXPECT_EQ(player->WorldInfo.DimensionName, j["worldName"].get<std::string>());
    EXPECT_EQ(player->PlayerInfo.Gamemode, j["gamemode"].get<int>());
    // The capture's schema reads this byte unsigned.
    EXPECT_EQ(static_cast<uint8_t>(player->PlayerInfo.PrevGamemode), j["previousGamemode"].get<int>() & 0xff);
    EXPECT_EQ(player->WorldInfo.HashedSeed, seed(j["hashedSeed"]));
    EXPECT_EQ(player->WorldInfo.IsDebug, j["isDebug"].get<bool>());
    EXPECT_EQ(player->WorldInfo.IsFlat, j["isFlat"].get<bool>());
  }
  ASSERT_TRUE(player->Respawn().ok());
  pk::Packet req = pair.next();
  EXPECT_EQ(req.ID, ServerboundPacketID::ServerboundClientCommand);
  EXPECT_EQ(req.Data, std::vector<uint8_t>{0x00});
}

TEST(PlayerBasics, UpdateHealthCaptures) {
  for (int n : testsupport::captureNumbers("update_health")) {
    auto j = testsupport::loadJSON("update_health", n);
    auto client = bot::NewClient();
    float health = -1, sat = -1;
    int32_t food = -1;
    auto player = bot::basic::NewPlayer(*client, bot::basic::DefaultSettings,
                                        {.HealthChange = [&](float h, int32_t f, float s) {
                                          health = h, food = f, sat = s;
                                          return base::Error();
                                        }});
    ASSERT_TRUE(client->Events.handlePacket(testsupport::loadPacket("update_health", n)).ok());
    EXPECT_FLOAT_EQ(health, j["health"].get<float>());
    EXPECT_EQ(food, j["food"].get<int>());
    EXPECT_FLOAT_EQ(sat, j["foodSaturation"].get<float>());
  }
}

}  // namespace

namespace {

// The bot's operator level comes from the entity event for its own entity,
// statuses 24 to 28; everything else leaves it as it was.
TEST(PlayerBasics, PermissionLevelFromOwnEntityEvent) {
  auto client = bot::NewClient();
  std::vector<int> told;
  auto player = bot::basic::NewPlayer(*client, bot::basic::DefaultSettings,
                                      {.PermissionLevel = [&](int level) {
                                        told.push_back(level);
                                        return base::Error();
                                      }});
  player->PlayerInfo.EID = 42;
  EXPECT_EQ(player->PermissionLevel(), -1);
  struct Case {
    int32_t eid;
    int8_t status;
    int level;  // after the packet
  } cases[] = {
      {42, 24, 0}, {42, 28, 4}, {42, 26, 2},
      {7, 28, 2},   // another entity's event
      {42, 23, 2},  // not a permission status
      {42, 29, 2},
      {42, 27, 3},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client->Events.handlePacket(pk::Marshal(ClientboundPacketID::ClientboundEntityEvent, pk::Int(c.eid),
                                                        pk::Byte(c.status)))
                    .ok());
    EXPECT_EQ(player->PermissionLevel(), c.level) << c.eid << " " << int(c.status);
  }
  EXPECT_EQ(told, (std::vector<int>{0, 4, 2, 3}));
  // A short event is a decoding error.
  EXPECT_FALSE(client->Events.handlePacket(pk::Packet{ClientboundPacketID::ClientboundEntityEvent, {0, 0}}).ok());
}

TEST(PlayerBasics, ServerBrandFromItsPluginMessage) {
  auto client = bot::NewClient();
  auto player = bot::basic::NewPlayer(*client, bot::basic::DefaultSettings, {});
  auto payload = [&](const char* channel, std::vector<uint8_t> data) {
    pk::Builder b;
    b.WriteField(pk::String(channel));
    for (uint8_t x : data) b.WriteByte(x);
    return client->Events.handlePacket(std::move(b).Packet(ClientboundPacketID::ClientboundCustomPayload));
  };
  EXPECT_EQ(player->ServerBrand(), "");
  ASSERT_TRUE(payload("minecraft:brand", {5, 'P', 'a', 'p', 'e', 'r'}).ok());
  EXPECT_EQ(player->ServerBrand(), "Paper");
  // Other channels, and a brand that does not decode, change nothing.
  ASSERT_TRUE(payload("bungeecord:main", {3, 'x', 'y', 'z'}).ok());
  ASSERT_TRUE(payload("minecraft:brand", {9, 'V'}).ok());
  EXPECT_EQ(player->ServerBrand(), "Paper");
}

}  // namespace
