// The login and the queued connection against the real 1.20.1 server
// (minecraft-protocol's server side), started on a loopback port per test.
#include <dirent.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../e2e/node_peer.h"
#include "bot/client.h"
#include "bot/conn.h"
#include "chat/message.h"
#include "data/packetid/packetid.h"
#include "net/packet/packet.h"

namespace bot {
namespace {

using e2e::json;
using e2e::NodePeer;
namespace pk = net::packet;
using namespace std::chrono_literals;

using namespace data::packetid;

// The options travel as a single JSON argument on the command line. Callers check ok() before they
// use the port or the address.
NodePeer startServer(json opts) {
  return NodePeer("server/game_server.js", {opts.dump()});
}

// Two lower-case digits per byte, high half first, so 0xca becomes "ca". This is the form in which
// the server reports binary data.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// Records, in order, the identifiers that reached the handlers.
struct Seen {
  std::mutex mu;
  std::vector<int32_t> ids;
  size_t loginPayload = 0;
  std::string systemChat;

  // The handlers capture this object, so it must stay alive for as long as the client handles
  // packets.
  void attach(Client& c) {
    // A generic handler sees packets that have no listener too, so the list is complete and its
    // first and last entries mean something.
    c.Events.generic.push_back({BundleDelimiter, 0, [this](const pk::Packet& p) {
                                  std::lock_guard l(mu);
                                  ids.push_back(p.ID);
                                  return base::Error();
                                }});
    c.Events.AddListener(PacketHandler{ClientboundLogin, 0, [this](const pk::Packet& p) {
                                         loginPayload = p.Data.size();
                                         return base::Error();
                                       }},
                         PacketHandler{ClientboundSystemChat, 0, [this](const pk::Packet& p) {
                                         chat::Message m;
                                         pk::Boolean overlay;
                                         // Returning the error ends the game loop, so a message
                                         // that can't be decoded makes the caller's wait for "EOF"
                                         // fail.
                                         if (base::Error e = p.Scan(m, overlay); !e.ok()) return e;
                                         systemChat = m.ClearString();
                                         return base::Error();
                                       }});
  }
};

// Play-state traffic in both directions, then the server closes: every packet
// sent before the close is handled, then HandleGame returns "EOF".
void exerciseGame(Client& c, NodePeer& server, Seen& seen) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(c.Conn);
  ASSERT_TRUE(c.Conn->WritePacket(pk::Marshal(ServerboundClientCommand, pk::VarInt(0))).ok());
  std::vector<uint8_t> big(300);  // above a threshold of 256: sent compressed
  // Multiplying by 7 runs through all 256 byte values before repeating, and i = 37 wraps from 259
  // to 3. A shifted or truncated payload therefore can't match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(c.Conn
                  ->WritePacket(pk::Marshal(ServerboundCustomPayload, pk::String("cg:probe"),
                                            pk::PluginMessageData(big)))
                  .ok());
  // Both packets must have reached the server before it is told to close, or the close could
  // overtake them.
  json cmd = server.waitForPacket("client_command");
  ASSERT_FALSE(cmd.is_null());
  EXPECT_EQ(cmd["params"]["actionId"], "perform_respawn");  // action 0
  json payload = server.waitForPacket("custom_payload");
  ASSERT_FALSE(payload.is_null());
  EXPECT_EQ(payload["params"]["channel"], "cg:probe");
  EXPECT_EQ(payload["params"]["data"], hex(big));

  server.send({{"cmd", "write"},
               {"name", "system_chat"},
               {"params", {{"content", R"({"text":"hello from the server"})"}, {"isActionBar", false}}}});
  // The commands go out in order, so the chat is written before the close. The game loop starts
  // only afterwards, and whatever is already waiting in the connection must still be handled
  // before the end is reported.
  server.send({{"cmd", "close"}});

  base::Error end = c.HandleGame();
  EXPECT_EQ(end.text(), "EOF");
  EXPECT_TRUE(end.is(base::kEOF));
  std::lock_guard l(seen.mu);
  ASSERT_FALSE(seen.ids.empty());
  // The login opens the play state and the chat was the last thing sent, so these two ends show
  // that nothing was lost at either side.
  EXPECT_EQ(seen.ids.front(), ClientboundLogin);
  EXPECT_GT(seen.loginPayload, 1000u);  // the registry codec came through whole
  EXPECT_EQ(seen.ids.back(), ClientboundSystemChat);
  EXPECT_EQ(seen.systemChat, "hello from the server");
}

TEST(LoginE2E, OfflineJoinWithEachCompressionSetting) {
  // -1 turns compression off, 256 compresses only larger packets and 0 compresses all of them, so
  // the three cover every framing the client has to read and write.
  for (int threshold : {-1, 256, 0}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    NodePeer server = startServer({{"compressionThreshold", threshold}});
    ASSERT_TRUE(server.ok()) << server.error();
    std::printf("game server on port %d\n", server.port());

    auto c = NewClient();
    c->Auth.Name = "cg_offline";
    Seen seen;
    seen.attach(*c);
    base::Error err = c->JoinServer(server.address());
    ASSERT_TRUE(err.ok()) << err.text();

    // The login event carries the UUID the server gave the player. In offline mode the client
    // sends none and has to take over this one.
    json login = server.waitFor("login");
    ASSERT_FALSE(login.is_null());
    EXPECT_EQ(c->Name, "cg_offline");
    EXPECT_EQ(c->UUID.String(), login["uuid"]);

    // The events are searched after the login was seen. The handshake and the login start precede
    // it, so they have been collected by then.
    const auto& ev = server.events();
    auto hs = std::find_if(ev.begin(), ev.end(), [](const json& j) { return j.value("name", "") == "set_protocol"; });
    ASSERT_NE(hs, ev.end());
    // 763 is the protocol number of 1.20.1, and next state 2 asks for the login rather than the
    // status.
    EXPECT_EQ((*hs)["params"]["protocolVersion"], 763);
    EXPECT_EQ((*hs)["params"]["serverHost"], "127.0.0.1");
    EXPECT_EQ((*hs)["params"]["serverPort"], server.port());
    EXPECT_EQ((*hs)["params"]["nextState"], 2);
    auto ls = std::find_if(ev.begin(), ev.end(), [](const json& j) { return j.value("name", "") == "login_start"; });
    ASSERT_NE(ls, ev.end());
    EXPECT_EQ((*ls)["params"]["username"], "cg_offline");
    EXPECT_FALSE((*ls)["params"].contains("playerUUID"));  // no UUID given: Option absent

    exerciseGame(*c, server, seen);
    c->Conn->Close();
  }
}

TEST(LoginE2E, OnlineModeJoinsThroughTheSessionService) {
  NodePeer server = startServer({{"onlineMode", true}, {"compressionThreshold", 64}});
  ASSERT_TRUE(server.ok()) << server.error();
  std::string sessionUrl = server.listening()["sessionUrl"];
  // Stops the test unless the session service is the local one, before the access token is sent to
  // it.
  ASSERT_EQ(sessionUrl.rfind("http://127.0.0.1:", 0), 0u);

  auto c = NewClient();
  c->Auth = {"cg_online", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "access-token-1"};
  Seen seen;
  seen.attach(*c);
  // join takes the address of the session service as an option, which JoinServer has no parameter
  // for.
  JoinOptions opts;
  opts.SessionServer = sessionUrl;
  base::Error err = c->join(server.address(), opts);
  ASSERT_TRUE(err.ok()) << err.text();

  json joinReq = server.waitFor("session_join");
  ASSERT_FALSE(joinReq.is_null());
  EXPECT_EQ(joinReq["headers"]["user-agent"], "quillet");
  EXPECT_EQ(joinReq["headers"]["content-type"], "application/json");
  // The server reports the request body as text inside its own JSON, so it needs a second parse.
  json body = json::parse(joinReq["body"].get<std::string>());
  EXPECT_EQ(body["accessToken"], "access-token-1");
  EXPECT_EQ(body["selectedProfile"]["id"], "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(body["selectedProfile"]["name"], "cg_online");
  // The server computed the same hash from its side of the exchange.
  json check = server.waitFor("session_hasJoined");
  ASSERT_FALSE(check.is_null());
  // Both sides derive the hash from the shared secret and the server's key. Equal values show that
  // the client used the same inputs, and found shows that the service matched the join to the
  // player.
  EXPECT_EQ(check["serverId"], body["serverId"]);
  EXPECT_TRUE(check["found"].get<bool>());

  EXPECT_EQ(c->Name, "cg_online");
  EXPECT_EQ(c->UUID.String(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // Login start carried the UUID given as text.
  json ls;
  for (const auto& j : server.events())
    if (j.value("name", "") == "login_start") ls = j;
  EXPECT_EQ(ls["params"]["playerUUID"], "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

  exerciseGame(*c, server, seen);  // enciphered and compressed both ways
  c->Conn->Close();
}

TEST(LoginE2E, SessionServiceRefusalEndsTheLoginAtEncryption) {
  NodePeer server = startServer({{"onlineMode", true}, {"sessionRefuseTokens", {"expired"}}});
  ASSERT_TRUE(server.ok()) << server.error();
  auto c = NewClient();
  // The token is on the server's refusal list. The UUID is left empty, as the refusal does not
  // depend on it.
  c->Auth = {"cg_refused", "", "expired"};
  JoinOptions opts;
  opts.SessionServer = server.listening()["sessionUrl"];
  base::Error err = c->join(server.address(), opts);
  ASSERT_FALSE(err.ok());
  const LoginErr* le = err.as<LoginErr>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Stage, "encryption");
  // Each layer adds its prefix: the stage, the failed login, the failed authentication. The
  // service's answer comes last, word for word.
  EXPECT_EQ(err.text(),
            "bot: encryption error: login fail: auth fail: "
            R"({"error":"ForbiddenOperationException","errorMessage":"Invalid token."})");
  // The connection is handed to the client only after a complete login, so a failed one leaves it
  // empty.
  EXPECT_FALSE(c->Conn);
}

TEST(LoginE2E, RefusedClientGetsTheRenderedReason) {
  // The extra part is appended to the main text, so the plain form reads "Bye for now", while the
  // red colour appears only in the rendered form.
  json reason = {{"text", "Bye"}, {"extra", {{{"text", " for now"}, {"color", "red"}}}}};
  NodePeer server = startServer({{"kickOnLogin", reason}});
  ASSERT_TRUE(server.ok()) << server.error();
  auto c = NewClient();
  base::Error err = c->JoinServer(server.address());
  ASSERT_FALSE(err.ok());
  const LoginErr* le = err.as<LoginErr>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Stage, "disconnect");
  // The disconnect error sits inside the login error, and both can be taken out of the same chain:
  // one tells the stage, the other keeps the message itself.
  const DisconnectErr* de = err.as<DisconnectErr>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Reason.ClearString(), "Bye for now");
  // The expected text is rendered from the same JSON, so the test does not have to spell out the
  // escape sequences.
  chat::Message want;
  ASSERT_TRUE(want.UnmarshalJSON(reason.dump()).ok());
  EXPECT_EQ(err.text(), "bot: disconnect error: disconnect because: " + want.String());
  EXPECT_NE(err.text().find("\x1b["), std::string::npos);  // the colour is kept
  EXPECT_FALSE(c->Conn);
}

TEST(LoginE2E, LoginPluginRequestsAreAnswered) {
  // The first channel has no handler and the second has one, so the two requests cover both kinds
  // of answer.
  NodePeer server = startServer({{"loginPlugin",
                                  {{{"messageId", 7}, {"channel", "cg:unknown"}, {"dataHex", "0102"}},
                                   {{"messageId", 8}, {"channel", "cg:echo"}, {"dataHex", "0a0b"}}}}});
  ASSERT_TRUE(server.ok()) << server.error();
  auto c = NewClient();
  std::vector<uint8_t> gotData;
  c->LoginPlugin["cg:echo"] = [&](std::span<const uint8_t> data) -> base::Result<std::vector<uint8_t>> {
    gotData.assign(data.begin(), data.end());
    return std::vector<uint8_t>{0xca, 0xfe};
  };
  base::Error err = c->JoinServer(server.address());
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(gotData, (std::vector<uint8_t>{0x0a, 0x0b}));
  ASSERT_FALSE(server.waitFor("login").is_null());  // every answer was read before it

  // The answers are collected in the order they arrived. They must follow the order of the
  // requests and repeat their message numbers, 7 and then 8.
  std::vector<json> answers;
  for (const auto& j : server.events())
    if (j.value("name", "") == "login_plugin_response") answers.push_back(j["params"]);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["messageId"], 7);
  EXPECT_FALSE(answers[0].contains("data"));  // "not understood"
  EXPECT_EQ(answers[1]["messageId"], 8);
  EXPECT_EQ(answers[1]["data"], "cafe");
  c->Conn->Close();
}

TEST(LoginE2E, LoginPluginHandlerErrorEndsTheLogin) {
  NodePeer server =
      startServer({{"loginPlugin", {{{"messageId", 1}, {"channel", "cg:fail"}, {"dataHex", ""}}}}});
  ASSERT_TRUE(server.ok()) << server.error();
  auto c = NewClient();
  // An error from the handler is not the same as an unknown channel: it ends the login and comes
  // back under the stage "Login Plugin".
  c->LoginPlugin["cg:fail"] = [](std::span<const uint8_t>) -> base::Result<std::vector<uint8_t>> {
    return base::Error("no such mod");
  };
  base::Error err = c->JoinServer(server.address());
  EXPECT_EQ(err.text(), "bot: Login Plugin error: no such mod");
}

// Names that start with a dot are skipped, which leaves out "." and "..". Counting descriptors
// includes the one opendir holds for this scan, but it is there in both counts and cancels out. A
// directory that can't be opened counts as empty.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Online mode is used so that every session goes through the HTTP client and the cipher as well,
// and their resources are counted too.
TEST(LoginE2E, ClosedSessionsLeaveNoThreadOrDescriptor) {
  NodePeer server = startServer({{"onlineMode", true}, {"compressionThreshold", 128}});
  ASSERT_TRUE(server.ok()) << server.error();
  JoinOptions opts;
  opts.SessionServer = server.listening()["sessionUrl"];

  // A failed ASSERT inside leaves only this call of the lambda, so later sessions still run.
  auto session = [&](int i) {
    auto c = NewClient();
    c->Auth = {"cg_loop" + std::to_string(i), "", "token"};
    base::Error err = c->join(server.address(), opts);
    ASSERT_TRUE(err.ok()) << err.text();
    if (i % 2 == 0) {
      // The server ends it: the reader stops on EOF before Close.
      server.send({{"cmd", "close"}});
      EXPECT_EQ(c->HandleGame().text(), "EOF");
    } else {
      // We end it while the reader waits on an open socket.
      ASSERT_FALSE(server.waitFor("login").is_null());
    }
    c->Conn->Close();
  };
  session(0);  // first use initialises libcurl and OpenSSL for good
  size_t threads = countEntries("/proc/self/task");
  size_t fds = countEntries("/proc/self/fd");
  // Ten sessions are ended by each side. A thread or descriptor lost in even one of them makes the
  // counts below differ.
  for (int i = 1; i <= 20; ++i) session(i);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace bot
