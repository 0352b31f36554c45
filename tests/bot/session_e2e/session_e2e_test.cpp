// A client built like a game session (player basics, player list, chat
// manager, screen manager) against the real 1.20.1 server of
// minecraft-protocol, which writes every packet with its own serializer.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_peer.h"
#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/msg/manager.h"
#include "bot/playerlist/playerlist.h"
#include "bot/screen/screen.h"
#include "chat/message.h"
#include "chat/sign/fixture.h"
#include "chat/sign/public_key.h"

namespace {

using e2e::json;
using e2e::NodePeer;
namespace pk = net::packet;
using namespace std::chrono_literals;

// The callbacks' reports, in the order the game task made them.
class Recorder {
 public:
  void push(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  // Takes reports up to and including the first that starts with prefix; the
  // ones skipped are kept in skipped(). Nothing when none comes in time.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line.rfind(prefix, 0) == 0) return line;
        skipped_.push_back(std::move(line));
      }
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && lines_.empty()) return std::nullopt;
    }
  }

  std::vector<std::string> skipped() {
    std::lock_guard l(mu_);
    return skipped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<std::string> skipped_;
};

// One game session: the client and its four services, wired like the bridge
// wires them, with callbacks that report to a Recorder.
struct GameSession {
  NodePeer server;
  std::shared_ptr<bot::Client> client = bot::NewClient();
  Recorder rec;
  std::unique_ptr<bot::basic::Player> player;
  std::shared_ptr<bot::playerlist::PlayerList> players;
  std::unique_ptr<bot::msg::Manager> chat;
  std::unique_ptr<bot::screen::Manager> screens;
  std::thread game;
  base::Error end;  // what HandleGame returned; read after "end" is reported
  int syncs = 0;

  explicit GameSession(json opts) : server("server/game_server.js", {withDefaults(std::move(opts)).dump()}) {
    client->Auth.Name = "cg_bot";
    player = bot::basic::NewPlayer(
        *client, bot::basic::DefaultSettings,
        {.GameStart =
             [this] {
               rec.push("start");
               return base::Error();
             },
         .Disconnect =
             [this](const chat::Message& reason) {
               rec.push("disconnect " + reason.String());
               return base::Error("disconnect: " + reason.String());
             },
         .HealthChange =
             [this](float health, int32_t food, float saturation) {
               rec.push(fmt::format("health {:.2f} {} {:.2f}", health, food, saturation));
               return base::Error();
             },
         .Death =
             [this] {
               rec.push("death");
               return base::Error();
             },
         .Teleported = nullptr});
    players = bot::playerlist::New(*client);
    chat = bot::msg::New(*client, *player, *players,
                         {.SystemChat =
                              [this](const chat::Message& m, bool overlay) {
                                rec.push(fmt::format("system {} {}", overlay ? 1 : 0, m.String()));
                                return base::Error();
                              },
                          .PlayerChatMessage =
                              [this](const chat::Message& m, bool validated) {
                                rec.push(fmt::format("player {} {}", validated ? 1 : 0, m.String()));
                                return base::Error();
                              },
                          .DisguisedChat =
                              [this](const chat::Message& m) {
                                rec.push("disguised " + m.String());
                                return base::Error();
                              }});
    screens = bot::screen::NewManager(*client, {});
  }

  ~GameSession() {
    if (client->Conn) client->Conn->Close();
    if (game.joinable()) game.join();
  }

  static json withDefaults(json opts) {
    // Keep-alives are sent by the tests themselves, with ids they choose.
    if (!opts.contains("keepAlive")) opts["keepAlive"] = false;
    return opts;
  }

  // Joins and runs the game loop on a thread of its own, as the session
  // task does.
  base::Error join(const bot::JoinOptions* opts = nullptr) {
    base::Error err = opts ? client->join(server.address(), *opts) : client->JoinServer(server.address());
    if (!err.ok()) return err;
    game = std::thread([this] {
      end = client->HandleGame();
      rec.push("end");
    });
    return {};
  }

  void write(const std::string& name, json params) {
    server.send({{"cmd", "write"}, {"name", name}, {"params", std::move(params)}});
  }

  // Every packet written before has been handled once this returns true: the
  // game task handles packets in arrival order.
  bool sync() {
    std::string text = "sync " + std::to_string(++syncs);
    write("system_chat", {{"content", json{{"text", text}}.dump()}, {"isActionBar", true}});
    return rec.waitFor("system 1 " + text).has_value();
  }
};

std::string hex(std::span<const uint8_t> b) { return signtest::ToHex(b); }

json hexParam(std::span<const uint8_t> b) { return {{"$hex", hex(b)}}; }

// minecraft-protocol reports a 64-bit number as its two signed 32-bit halves.
json halves(int64_t v) {
  return json::array({static_cast<int32_t>(static_cast<uint64_t>(v) >> 32), static_cast<int32_t>(v & 0xffffffff)});
}

pk::UUID uuid(uint8_t fill) { return signtest::MakeUUID(fill); }

std::string rendered(const std::string& componentJSON) {
  auto m = chat::ParseJSON(componentJSON);
  EXPECT_TRUE(m) << componentJSON;
  return m ? m->String() : std::string();
}

json playerChat(const pk::UUID& sender, int index, const std::string& text, int64_t timestampMs, int64_t salt,
                int chatType, const std::string& senderName) {
  return {{"senderUuid", sender.String()},
          {"index", index},
          {"plainMessage", text},
          {"timestamp", {{"$i64", std::to_string(timestampMs)}}},
          {"salt", {{"$i64", std::to_string(salt)}}},
          {"previousMessages", json::array()},
          {"filterType", 0},
          {"type", chatType},
          {"networkName", json{{"text", senderName}}.dump()}};
}

TEST(SessionE2E, JoinedSessionFollowsTheServer) {
  GameSession s({});
  ASSERT_TRUE(s.server.ok()) << s.server.error();
  base::Error err = s.join();
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(s.rec.waitFor("start"));

  // Brand, then client information, right after the Login packet.
  json brand = s.server.waitForPacket("custom_payload");
  ASSERT_FALSE(brand.is_null());
  EXPECT_EQ(brand["params"]["channel"], "minecraft:brand");
  EXPECT_EQ(brand["params"]["data"], "07" + hex(std::vector<uint8_t>{'v', 'a', 'n', 'i', 'l', 'l', 'a'}));
  json settings = s.server.waitForPacket("settings");
  ASSERT_FALSE(settings.is_null());
  EXPECT_EQ(settings["params"], json::parse(R"({"locale":"zh_CN","viewDistance":15,"chatFlags":0,
      "chatColors":false,"skinParts":126,"mainHand":1,"enableTextFiltering":false,"enableServerListing":true})"));

  // Keep-alive ids with every bit pattern that a careless copy would spoil.
  for (int64_t id : {int64_t{0x0123456789abcdef}, int64_t{-2}, int64_t{0x80000000}}) {
    SCOPED_TRACE(id);
    s.write("keep_alive", {{"keepAliveId", {{"$i64", std::to_string(id)}}}});
    json echo = s.server.waitForPacket("keep_alive");
    ASSERT_FALSE(echo.is_null());
    EXPECT_EQ(echo["params"]["keepAliveId"], halves(id));
  }

  // The player list: two players added, one updated, one removed.
  const pk::UUID steve = uuid(0x10), alex = uuid(0x20);
  s.write("player_info",
          {{"action", {{"add_player", true}, {"update_game_mode", true}, {"update_listed", true},
                       {"update_latency", true}}},
           {"data",
            {{{"uuid", steve.String()},
              {"player", {{"name", "Steve"}, {"properties", {{{"name", "textures"}, {"value", "e30="},
                                                              {"signature", "c2ln"}}}}}},
              {"gamemode", 1},
              {"listed", 1},
              {"latency", 35}},
             {{"uuid", alex.String()},
              {"player", {{"name", "Alex"}, {"properties", json::array()}}},
              {"gamemode", 0},
              {"listed", 0},
              {"latency", 120}}}}});
  ASSERT_TRUE(s.sync());
  // Read only now: the game-start callback runs before the Login is stored.
  EXPECT_EQ(s.player->WorldInfo.DimensionName, "minecraft:overworld");
  for (const json& e : s.server.events()) {
    if (e.value("event", "") == "connection") {
      EXPECT_EQ(s.player->PlayerInfo.EID, e["client"].get<int>() + 1);
    }
  }
  {
    std::lock_guard l(s.players->Mu);
    ASSERT_EQ(s.players->PlayerInfos.size(), 2u);
    const auto& a = *s.players->PlayerInfos.at(steve);
    EXPECT_EQ(a.GameProfile.ID, steve);
    EXPECT_EQ(a.GameProfile.Name, "Steve");
    ASSERT_EQ(a.GameProfile.Properties.size(), 1u);
    EXPECT_EQ(a.GameProfile.Properties[0].Name, "textures");
    EXPECT_EQ(a.GameProfile.Properties[0].Value, "e30=");
    EXPECT_EQ(a.GameProfile.Properties[0].Signature, "c2ln");
    EXPECT_EQ(a.Gamemode, 1);
    EXPECT_TRUE(a.Listed);
    EXPECT_EQ(a.Latency, 35);
    const auto& b = *s.players->PlayerInfos.at(alex);
    EXPECT_EQ(b.GameProfile.Name, "Alex");
    EXPECT_FALSE(b.Listed);
    EXPECT_EQ(b.Latency, 120);
  }
  s.write("player_info", {{"action", {{"update_latency", true}, {"update_display_name", true}}},
                          {"data", {{{"uuid", steve.String()},
                                     {"latency", 7},
                                     {"displayName", R"({"text":"Stevie","color":"gold"})"}}}}});
  s.write("player_remove", {{"players", {alex.String()}}});
  ASSERT_TRUE(s.sync());
  {
    std::lock_guard l(s.players->Mu);
    ASSERT_EQ(s.players->PlayerInfos.size(), 1u);
    const auto& a = *s.players->PlayerInfos.at(steve);
    EXPECT_EQ(a.GameProfile.Name, "Steve");  // untouched by an update without add-player
    EXPECT_EQ(a.Latency, 7);
    EXPECT_EQ(a.Gamemode, 1);
    ASSERT_TRUE(a.DisplayName);
    EXPECT_EQ(a.DisplayName->ClearString(), "Stevie");
    EXPECT_EQ(a.DisplayName->Color, "gold");
  }
  EXPECT_EQ(s.players->Names(), std::vector<std::string>{"Steve"});

  // The three kinds of chat line, each to its own callback.
  const std::string joined = R"({"color":"yellow","translate":"multiplayer.player.joined","with":[{"text":"Steve"}]})";
  s.write("system_chat", {{"content", joined}, {"isActionBar", false}});
  auto line = s.rec.waitFor("system 0 ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "system 0 " + rendered(joined));
  EXPECT_NE(line->find("\x1b[93m"), std::string::npos) << *line;  // passed on as received, colour and all
  EXPECT_EQ(chat::ParseJSON(joined)->ClearString(), "Steve joined the game");

  s.write("player_chat", playerChat(steve, 0, "hi", 1765000000000, 42, 0, "Steve"));
  line = s.rec.waitFor("player ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "player 0 <Steve> hi");  // no chat session: not validated

  // A line under the say command's type, from a name that is in no list.
  s.write("profileless_chat", {{"message", R"({"text":"the server speaks"})"}, {"type", 4},
                               {"name", R"({"text":"Server"})"}});
  line = s.rec.waitFor("disguised ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "disguised [Server] the server speaks");

  // Health: a change, then death; the respawn request reaches the server.
  s.write("update_health", {{"health", 17.5}, {"food", 18}, {"foodSaturation", 2.5}});
  line = s.rec.waitFor("health ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "health 17.50 18 2.50");
  s.write("update_health", {{"health", 0}, {"food", 20}, {"foodSaturation", 5}});
  EXPECT_EQ(s.rec.waitFor("health "), std::optional<std::string>("health 0.00 20 5.00"));
  ASSERT_TRUE(s.rec.waitFor("death"));
  ASSERT_TRUE(s.player->Respawn().ok());
  json respawn = s.server.waitForPacket("client_command");
  ASSERT_FALSE(respawn.is_null());
  EXPECT_EQ(respawn["params"]["actionId"], "perform_respawn");

  // A chest the server opens for the bot, with its contents: the session
  // goes on, and the inventory still follows its own packets.
  s.write("open_window", {{"windowId", 1}, {"inventoryType", 2}, {"windowTitle", R"({"translate":"container.chest"})"}});
  json chestItems = json::array();
  for (int i = 0; i < 27 + 36; ++i) {
    chestItems.push_back(i == 3 ? json{{"present", true}, {"itemId", 1}, {"itemCount", 64}} : json{{"present", false}});
  }
  s.write("window_items", {{"windowId", 1}, {"stateId", 3}, {"items", chestItems}, {"carriedItem", {{"present", false}}}});
  json invItems = json::array();
  for (int i = 0; i < 46; ++i) {
    invItems.push_back(i == 36 ? json{{"present", true}, {"itemId", 802}, {"itemCount", 1}} : json{{"present", false}});
  }
  s.write("window_items", {{"windowId", 0}, {"stateId", 4}, {"items", invItems}, {"carriedItem", {{"present", false}}}});
  ASSERT_TRUE(s.sync());
  EXPECT_EQ(s.screens->Inventory.Hotbar()[0].ID, 802);
  EXPECT_EQ(s.screens->Inventory.Hotbar()[0].Count, 1);
  EXPECT_EQ(s.screens->stateID, 4);

  // The server's disconnect packet ends the game loop with the rendered reason.
  const std::string reason = R"({"text":"Server closed","color":"red","extra":[{"text":" for maintenance"}]})";
  s.write("kick_disconnect", {{"reason", reason}});
  EXPECT_EQ(s.rec.waitFor("disconnect "), std::optional<std::string>("disconnect " + rendered(reason)));
  ASSERT_TRUE(s.rec.waitFor("end"));
  EXPECT_EQ(s.end.text(), "handle packet ClientboundDisconnect error: disconnect: " + rendered(reason));
  EXPECT_NE(s.end.text().find("Server closed for maintenance"), std::string::npos);
  const bot::PacketHandlerError* he = s.end.as<bot::PacketHandlerError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->ID, data::packetid::ClientboundDisconnect);
  for (const std::string& skipped : s.rec.skipped()) ADD_FAILURE() << "unexpected report: " << skipped;
}

// Signed chat from a player whose chat session the server announced, over an
// enciphered and compressed connection. The signer is the Node fixture that
// signs as a 1.20.1 client does, with a key this code never saw.
struct SignedChat {
  pk::UUID sender = uuid(0x30);
  pk::UUID session = uuid(0x40);
  // Someone else's signature that the first message has seen.
  chat::sign::SignaturePtr other = signtest::MakeSig(7);
  std::vector<signtest::ToSign> msgs;
  signtest::Signed signedBy;

  SignedChat() {
    msgs.push_back({{0, sender, session}, 1111, 1765000000123, "signed hello", {other}});
    msgs.push_back({{1, sender, session}, -2222, 1765000001999, "second line", {other}});
    msgs.push_back({{2, sender, session}, 3333, 1765000002000, "what was signed", {}});
    signedBy = signtest::RunSignFixture(msgs);
  }

  json announce() const {
    return {{"action", {{"add_player", true}, {"initialize_chat", true}, {"update_listed", true}}},
            {"data",
             {{{"uuid", sender.String()},
               {"player", {{"name", "Alex"}, {"properties", json::array()}}},
               {"chatSession",
                {{"uuid", session.String()},
                 {"publicKey",
                  {{"expireTime", {{"$i64", "4102444800000"}}},
                   {"keyBytes", hexParam(signedBy.publicKey)},
                   {"keySignature", hexParam(signedBy.keySignature)}}}}},
               {"listed", 1}}}}};
  }

  json chatPacket(size_t i) const {
    const auto& m = msgs[i];
    json p = playerChat(sender, m.prev.Index, m.text, m.timestampMs, m.salt, 0, "Alex");
    p["signature"] = hexParam(*signedBy.signatures[i]);
    return p;
  }
};

bot::JoinOptions onlineOptions(GameSession& s) {
  bot::JoinOptions opts;
  opts.SessionServer = s.server.listening()["sessionUrl"];
  s.client->Auth = {"cg_bot", "", "token"};
  return opts;
}

TEST(SessionE2E, SignedChatIsVerifiedAgainstTheAnnouncedSession) {
  SignedChat sc;
  GameSession s({{"onlineMode", true}, {"compressionThreshold", 64}});
  ASSERT_TRUE(s.server.ok()) << s.server.error();
  bot::JoinOptions opts = onlineOptions(s);
  base::Error err = s.join(&opts);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(s.rec.waitFor("start"));

  s.write("player_info", sc.announce());
  ASSERT_TRUE(s.sync());
  {
    std::lock_guard l(s.players->Mu);
    const auto& info = *s.players->PlayerInfos.at(sc.sender);
    ASSERT_TRUE(info.ChatSession);
    EXPECT_EQ(info.ChatSession->SessionID, sc.session);
    auto der = chat::sign::MarshalPublicKey(info.ChatSession->PublicKey.PubKey);
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, sc.signedBy.publicKey);
  }

  // The first message carries the other signature in full, the second refers
  // to it by its slot in the cache the first one filled (self in slot 0, the
  // other in slot 1).
  json first = sc.chatPacket(0);
  first["previousMessages"] = {{{"id", 0}, {"signature", hexParam(*sc.other)}}};
  s.write("player_chat", first);
  EXPECT_EQ(s.rec.waitFor("player "), std::optional<std::string>("player 1 <Alex> signed hello"));
  json second = sc.chatPacket(1);
  second["previousMessages"] = {{{"id", 2}}};
  s.write("player_chat", second);
  EXPECT_EQ(s.rec.waitFor("player "), std::optional<std::string>("player 1 <Alex> second line"));
  ASSERT_TRUE(s.sync());
  EXPECT_EQ(s.chat->SignatureCache.Find(*sc.signedBy.signatures[1]), 0);
  EXPECT_EQ(s.chat->SignatureCache.Find(*sc.other), 1);
  EXPECT_EQ(s.chat->SignatureCache.Find(*sc.signedBy.signatures[0]), 2);

  // The server may show something else in place of the signed text.
  json third = sc.chatPacket(2);
  third["unsignedChatContent"] = R"({"text":"what is shown"})";
  s.write("player_chat", third);
  EXPECT_EQ(s.rec.waitFor("player "), std::optional<std::string>("player 1 <Alex> what is shown"));
  for (const std::string& skipped : s.rec.skipped()) ADD_FAILURE() << "unexpected report: " << skipped;
}

TEST(SessionE2E, ChatThatFailsVerificationEndsTheSession) {
  SignedChat sc;
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  } cases[] = {
      {"tampered text", [](json& p) { p["plainMessage"] = "signed hellO"; }},
      {"tampered salt", [](json& p) { p["salt"] = {{"$i64", "1112"}}; }},
      {"no signature from a player with a session", [](json& p) { p.erase("signature"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameSession s({});
    ASSERT_TRUE(s.server.ok()) << s.server.error();
    base::Error err = s.join();
    ASSERT_TRUE(err.ok()) << err.text();
    s.write("player_info", sc.announce());
    json p = sc.chatPacket(0);
    p["previousMessages"] = {{{"id", 0}, {"signature", hexParam(*sc.other)}}};
    c.spoil(p);
    s.write("player_chat", p);
    ASSERT_TRUE(s.rec.waitFor("end"));
    EXPECT_EQ(s.end.text(),
              "handle packet ClientboundPlayerChat error: disconnect because: Chat message validation failure");
    ASSERT_NE(s.end.as<bot::DisconnectErr>(), nullptr);
    for (const std::string& skipped : s.rec.skipped()) {
      EXPECT_EQ(skipped.rfind("player", 0), std::string::npos) << "the refused line was reported: " << skipped;
    }
  }
}

}  // namespace
