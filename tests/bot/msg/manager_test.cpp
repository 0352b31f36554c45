#include "bot/msg/manager.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <thread>

#include "bot/msg/server_validator.h"
#include "bot/playerlist/playerlist.h"
#include "chat/sign/fixture.h"
#include "chat/sign/public_key.h"
#include "data/packetid/packetid.h"
#include "support/capture.h"
#include "support/conn_pair.h"

namespace {

namespace pk = net::packet;
using data::packetid::ClientboundPacketID;
using data::packetid::ServerboundPacketID;

// A session as the real server starts it: the registry from the login
// capture, the players from the player-info captures.
struct Session {
  // Declaration order matters here. Members are built from top to bottom, and client refers into
  // pair, player and players need client, and the manager takes all three. Destruction runs the
  // other way, so the manager goes before anything it was given.
  testsupport::ConnPair pair;
  bot::Client& client = *pair.client;
  std::unique_ptr<bot::basic::Player> player = bot::basic::NewPlayer(client, bot::basic::DefaultSettings, {});
  std::shared_ptr<bot::playerlist::PlayerList> players = bot::playerlist::New(client);
  // One string per callback, in call order. A flag prints as 0 or 1, so an overlay message with
  // text x becomes "system 1 x".
  std::vector<std::string> seen;
  std::unique_ptr<bot::msg::Manager> manager = bot::msg::New(
      client, *player, *players,
      {.SystemChat =
           [this](const chat::Message& m, bool overlay) {
             seen.push_back("system " + std::to_string(overlay) + " " + m.ClearString());
             return base::Error();
           },
       .PlayerChatMessage =
           [this](const chat::Message& m, bool validated) {
             seen.push_back("player " + std::to_string(validated) + " " + m.ClearString());
             return base::Error();
           },
       .DisguisedChat =
           [this](const chat::Message& m) {
             seen.push_back("disguised " + m.ClearString());
             return base::Error();
           }});

  Session() {
    // The login packet goes in before anything else because chat types are looked up in the
    // registry it brings. Handling it makes the client send two packets, which are taken off the
    // pair here so that a test's first next() returns what the test itself caused.
    EXPECT_TRUE(client.Events.handlePacket(testsupport::loadPacket("login", 1)).ok());
    pair.next();  // brand
    pair.next();  // client information
    for (int n : testsupport::captureNumbers("player_info")) {
      EXPECT_TRUE(client.Events.handlePacket(testsupport::loadPacket("player_info", n)).ok());
    }
  }
  base::Error handle(const pk::Packet& p) { return client.Events.handlePacket(p); }
};

// This id has to belong to a player in the player-info captures. Otherwise the tests that use it
// would stop at the unknown-sender refusal, and PlayerInfos.at would throw.
const pk::UUID kCaptureSender = [] {
  pk::UUID u{};
  const uint8_t b[16] = {0x35, 0x91, 0xfd, 0xca, 0x95, 0xad, 0x32, 0xa5, 0xbe, 0xb1, 0x2a, 0x99, 0x40, 0x24, 0x71, 0xc2};
  std::copy(std::begin(b), std::end(b), u.begin());
  return u;
}();

// An unsigned player chat packet: no signature, the plain message, no
// last-seen entries, no unsigned content, no filter, then the chat type.
pk::Packet playerChat(const pk::UUID& sender, const std::string& text, int32_t chatType,
                      std::vector<int32_t> lastSeenSlots = {}, const char* unsignedJSON = nullptr) {
  pk::Builder b;
  b.WriteField(sender, pk::VarInt(0), pk::Boolean(false), pk::String(text), pk::Long(1700000000000),
               pk::Long(42), pk::VarInt(static_cast<int32_t>(lastSeenSlots.size())));
  // A slot is written one higher than its number, so slot 200 goes out as 201. In the game's
  // protocol a zero in this place announces a full signature instead of a cache slot.
  for (int32_t slot : lastSeenSlots) b.WriteField(pk::VarInt(slot + 1));
  b.WriteField(pk::Boolean(unsignedJSON != nullptr));
  if (unsignedJSON) b.WriteField(pk::String(unsignedJSON));
  // The sender's name travels in the packet as JSON, so the rendered line shows Steve whatever
  // name the player list holds for this id. The closing false says that no target name follows.
  b.WriteField(pk::VarInt(0), pk::VarInt(chatType), pk::String(R"({"text":"Steve"})"), pk::Boolean(false));
  return std::move(b).Packet(ClientboundPacketID::ClientboundPlayerChat);
}

TEST(ChatManager, PlayerChatCaptureRendersOrdinaryChatType) {
  Session s;
  base::Error err = s.handle(testsupport::loadPacket("player_chat", 1));
  ASSERT_TRUE(err.ok()) << err.text();
  // Comparing the whole vector also proves that exactly one callback ran for the packet.
  EXPECT_EQ(s.seen, std::vector<std::string>{"player 0 <nmptestbot> hi"});
}

TEST(ChatManager, SystemChatCapturesPassUndecorated) {
  Session s;
  for (int n : testsupport::captureNumbers("system_chat")) {
    auto j = testsupport::loadJSON("system_chat", n);
    ASSERT_TRUE(s.handle(testsupport::loadPacket("system_chat", n)).ok());
    // The expected text comes from the same parser the client uses. The loop therefore checks that
    // content and flag reach the right callback unchanged, not how JSON turns into text.
    auto want = chat::ParseJSON(j["content"].get<std::string>());
    ASSERT_TRUE(want);
    EXPECT_EQ(s.seen.back(), "system " + std::to_string(j["isActionBar"].get<bool>()) + " " + want->ClearString());
  }
  // A hand-built packet covers the overlay flag being true, whatever the captures happen to
  // contain.
  ASSERT_TRUE(s.handle(pk::Marshal(ClientboundPacketID::ClientboundSystemChat, pk::String(R"({"text":"x"})"),
                                   pk::Boolean(true)))
                  .ok());
  EXPECT_EQ(s.seen.back(), "system 1 x");
}

TEST(ChatManager, PlayerChatRefusals) {
  // A nine followed by fifteen zero bytes is an id that no player-info capture added.
  pk::UUID stranger{};
  stranger[0] = 9;
  struct Case {
    const char* name;
    pk::Packet packet;
    const char* want;
  } cases[] = {
      {"unknown sender", playerChat(stranger, "hi", 0), "invalid chat packet"},
      {"unknown chat type", playerChat(kCaptureSender, "hi", 99), "invalid chat packet"},
      {"uncached last-seen slot", playerChat(kCaptureSender, "hi", 0, {200}), "invalid chat packet"},
      {"truncated", pk::Packet{ClientboundPacketID::ClientboundPlayerChat, {1, 2, 3}},
       "scanning packet field[0] error: unexpected EOF"},
  };
  // Each case gets its own session, so a refusal cannot depend on signatures or state left by the
  // case before. The signature cache is therefore still empty when slot 200 is asked for, and the
  // three-byte packet ends inside the 16-byte sender id, which is field 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    base::Error err = s.handle(c.packet);
    // The dispatch puts the packet's name in front of the manager's error. The empty seen below
    // shows that the refusal came before any callback.
    EXPECT_EQ(err.text(), std::string("handle packet ClientboundPlayerChat error: ") + c.want);
    EXPECT_TRUE(s.seen.empty());
  }
}

TEST(ChatManager, UnsignedContentIsDisplayed) {
  Session s;
  // The plain text is "hi", yet the line shows the unsigned content. It still counts as not
  // validated.
  ASSERT_TRUE(s.handle(playerChat(kCaptureSender, "hi", 0, {}, R"({"text":"hello there"})")).ok());
  EXPECT_EQ(s.seen, std::vector<std::string>{"player 0 <Steve> hello there"});
}

TEST(ChatManager, SenderWithSessionMustSign) {
  Session s;
  auto info = s.players->PlayerInfos.at(kCaptureSender);
  // The session is put straight into the shared list entry, so the manager finds it on its next
  // lookup of the sender. From then on an unsigned message is a failure, while the same packet
  // without a session is accepted.
  info->ChatSession = std::make_shared<chat::sign::Session>();
  info->ChatSession->InitValidate();
  base::Error err = s.handle(playerChat(kCaptureSender, "hi", 0));
  EXPECT_EQ(err.text(),
            "handle packet ClientboundPlayerChat error: disconnect because: Chat message validation failure");
  // The typed error must survive the dispatch's wrapping, because a caller reads the translation
  // key for the disconnect from it rather than from the text.
  ASSERT_NE(err.as<bot::DisconnectErr>(), nullptr);
  EXPECT_EQ(err.as<bot::DisconnectErr>()->Reason.Translate, "multiplayer.disconnect.chat_validation_failed");
  EXPECT_TRUE(s.seen.empty());
}

// Signatures made by a 1.20.1-style signer with a key this code never saw.
TEST(ChatManager, SignedChatVerifiedInOrder) {
  Session s;
  pk::UUID session = signtest::MakeUUID(0x40);
  const int64_t ts = 1700000000000;
  // The braces hold the chain position (index, sender, session), then salt, timestamp, text and
  // last-seen signatures. The second message has index 1 because it follows the first in the same
  // session.
  signtest::ToSign first{{0, kCaptureSender, session}, 11, ts, "hi", {}};
  signtest::ToSign second{{1, kCaptureSender, session}, 12, ts + 1000, "again", {}};
  // Both messages are signed in one run so that one public key verifies them both.
  signtest::Signed signedMsgs = signtest::RunSignFixture({first, second});
  ASSERT_EQ(signedMsgs.signatures.size(), 2u);

  // The server announces the sender's chat session.
  pk::Builder info;
  // Action bit 0x02 carries a chat session for one entry: a present flag, the session id, the
  // key's expiry one hour after the first message, the public key and the signature over that key.
  info.WriteField(pk::UnsignedByte(0x02), pk::VarInt(1), kCaptureSender, pk::Boolean(true), session,
                  pk::Long(ts + 3600000), pk::ByteArray(signedMsgs.publicKey.begin(), signedMsgs.publicKey.end()),
                  pk::ByteArray(std::vector<uint8_t>(512, 1)));
  ASSERT_TRUE(s.handle(std::move(info).Packet(ClientboundPacketID::ClientboundPlayerInfoUpdate)).ok());

  // Builds the packet from the very values that were signed, since a difference in index, text,
  // timestamp or salt would break verification. A negative lastSeenSlot writes an empty last-seen
  // list.
  auto chatPacket = [&](const signtest::ToSign& m, const chat::sign::Signature& sig, int32_t lastSeenSlot) {
    pk::Builder b;
    b.WriteField(kCaptureSender, pk::VarInt(m.prev.Index), pk::Boolean(true), sig, pk::String(m.text),
                 pk::Long(m.timestampMs), pk::Long(m.salt), pk::VarInt(lastSeenSlot < 0 ? 0 : 1));
    if (lastSeenSlot >= 0) b.WriteField(pk::VarInt(lastSeenSlot + 1));
    b.WriteField(pk::Boolean(false), pk::VarInt(0), pk::VarInt(0), pk::String(R"({"text":"Steve"})"),
                 pk::Boolean(false));
    return std::move(b).Packet(ClientboundPacketID::ClientboundPlayerChat);
  };

  base::Error err = s.handle(chatPacket(first, *signedMsgs.signatures[0], -1));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(s.seen, std::vector<std::string>{"player 1 <Steve> hi"});
  // The message's own signature now sits in cache slot 0.
  ASSERT_NE(s.manager->SignatureCache.Get(0), nullptr);
  // Later messages can then name this signature by its slot number instead of repeating it.
  EXPECT_EQ(*s.manager->SignatureCache.Get(0), *signedMsgs.signatures[0]);

  err = s.handle(chatPacket(second, *signedMsgs.signatures[1], -1));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(s.seen.back(), "player 1 <Steve> again");

  // Replaying the first message goes back in the chain: refused.
  err = s.handle(chatPacket(first, *signedMsgs.signatures[0], -1));
  // The chain already stands at index 1, so index 0 fails although its signature is genuine.
  EXPECT_EQ(err.text(),
            "handle packet ClientboundPlayerChat error: disconnect because: Chat message validation failure");
}

TEST(ChatManager, TamperedSignedChatRefused) {
  Session s;
  pk::UUID session = signtest::MakeUUID(0x40);
  signtest::ToSign first{{0, kCaptureSender, session}, 11, 1700000000000, "hi", {}};
  signtest::Signed signedMsgs = signtest::RunSignFixture({first});
  pk::Builder info;
  info.WriteField(pk::UnsignedByte(0x02), pk::VarInt(1), kCaptureSender, pk::Boolean(true), session,
                  pk::Long(1700003600000), pk::ByteArray(signedMsgs.publicKey.begin(), signedMsgs.publicKey.end()),
                  pk::ByteArray(std::vector<uint8_t>(512, 1)));
  ASSERT_TRUE(s.handle(std::move(info).Packet(ClientboundPacketID::ClientboundPlayerInfoUpdate)).ok());
  pk::Builder b;
  // The signature covers "hi" but the packet says "hI". Index, timestamp and salt match what was
  // signed, so the one changed letter is what makes verification fail.
  b.WriteField(kCaptureSender, pk::VarInt(0), pk::Boolean(true), *signedMsgs.signatures[0], pk::String("hI"),
               pk::Long(first.timestampMs), pk::Long(first.salt), pk::VarInt(0), pk::Boolean(false), pk::VarInt(0),
               pk::VarInt(0), pk::String(R"({"text":"Steve"})"), pk::Boolean(false));
  base::Error err = s.handle(std::move(b).Packet(ClientboundPacketID::ClientboundPlayerChat));
  EXPECT_EQ(err.text(),
            "handle packet ClientboundPlayerChat error: disconnect because: Chat message validation failure");
  EXPECT_TRUE(s.seen.empty());
  // A refused message must leave no signature behind, or later cache slots would no longer match
  // the server's.
  EXPECT_EQ(s.manager->SignatureCache.Get(0), nullptr);
}

// The server records every signed line it sends in its cache, whatever the
// bot knows of the sender (ServerGamePacketListenerImpl.addPendingMessage);
// the bot's copy follows it, and an unsigned line records nothing.
TEST(ChatManager, SignedLineFromSenderWithoutSessionIsRecorded) {
  Session s;
  ASSERT_TRUE(s.handle(playerChat(kCaptureSender, "plain", 0)).ok());
  EXPECT_EQ(s.manager->SignatureCache.Get(0), nullptr);

  chat::sign::Signature sig;
  sig.fill(0x5a);
  pk::Builder b;
  b.WriteField(kCaptureSender, pk::VarInt(0), pk::Boolean(true), sig, pk::String("hi"), pk::Long(1700000000000),
               pk::Long(42), pk::VarInt(0), pk::Boolean(false), pk::VarInt(0), pk::VarInt(0),
               pk::String(R"({"text":"Steve"})"), pk::Boolean(false));
  ASSERT_TRUE(s.handle(std::move(b).Packet(ClientboundPacketID::ClientboundPlayerChat)).ok());
  EXPECT_EQ(s.seen.back(), "player 0 <Steve> hi");
  ASSERT_NE(s.manager->SignatureCache.Get(0), nullptr);
  EXPECT_EQ(*s.manager->SignatureCache.Get(0), sig);
}

TEST(ChatManager, DisguisedChat) {
  Session s;
  pk::Packet p = pk::Marshal(ClientboundPacketID::ClientboundDisguisedChat, pk::String(R"({"text":"boo"})"),
                             pk::VarInt(0), pk::String(R"({"text":"Ghost"})"), pk::Boolean(false));
  ASSERT_TRUE(s.handle(p).ok());
  EXPECT_EQ(s.seen, std::vector<std::string>{"disguised <Ghost> boo"});
  // Chat type 77 is not in the registry, and disguised chat refuses it with the same error as
  // player chat does.
  p = pk::Marshal(ClientboundPacketID::ClientboundDisguisedChat, pk::String(R"({"text":"boo"})"), pk::VarInt(77),
                  pk::String(R"({"text":"Ghost"})"), pk::Boolean(false));
  EXPECT_EQ(s.handle(p).text(), "handle packet ClientboundDisguisedChat error: invalid chat packet");
}

TEST(ChatManager, SendMessageWireFormAndLimit) {
  Session s;
  ASSERT_TRUE(s.manager->SendMessage("a").ok());
  pk::Packet p = s.pair.next();
  EXPECT_EQ(p.ID, ServerboundPacketID::ServerboundChat);
  // Length byte and letter, timestamp, salt, signature flag, acknowledgement offset and three
  // bytes for the 20 acknowledged bits: 23 bytes in all.
  ASSERT_EQ(p.Data.size(), 2u + 8 + 8 + 1 + 1 + 3);
  EXPECT_EQ(p.Data[0], 0x01);
  EXPECT_EQ(p.Data[1], 'a');
  pk::String text;
  pk::Long ts, salt;
  ASSERT_TRUE(p.Scan(text, ts, salt).ok());
  // Without a timestamp argument the manager stamps the line itself. A minute of slack keeps a
  // slow machine from failing the test.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(now - ts.V), 60000);
  // No signature, offset 0 and no bits set, since nothing signed has arrived yet.
  EXPECT_EQ(std::vector<uint8_t>(p.Data.end() - 5, p.Data.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0}));

  EXPECT_TRUE(s.manager->SendMessage(std::string(256, 'x')).ok());
  // A length of 256 needs two VarInt bytes, so the text takes 2 + 256 bytes.
  EXPECT_EQ(s.pair.next().Data.size(), 2u + 256 + 8 + 8 + 5);
  EXPECT_EQ(s.manager->SendMessage(std::string(257, 'x')).text(), "message length greater than 256");
  std::string wide;
  // That is 258 bytes in 86 characters. The refusal below shows that the limit of 256 counts
  // bytes, not characters.
  for (int i = 0; i < 86; ++i) wide += "\xe4\xbd\xa0";  // 86 three-byte characters
  EXPECT_EQ(s.manager->SendMessage(wide).text(), "message length greater than 256");
  // The refused lines must not have reached the connection in any form.
  EXPECT_TRUE(s.pair.nothingSent());
}

// A player chat from the capture's sender (no chat session) carrying a
// signature made of n.
pk::Packet signedChat(int n) {
  // The low and high byte of n go into the first two bytes, so each n used here has its own
  // signature. For example, 300 gives 0x2c and 0x01.
  chat::sign::Signature sig{};
  sig[0] = static_cast<uint8_t>(n);
  sig[1] = static_cast<uint8_t>(n >> 8);
  pk::Builder b;
  b.WriteField(kCaptureSender, pk::VarInt(n), pk::Boolean(true), sig, pk::String("line " + std::to_string(n)),
               pk::Long(1700000000000), pk::Long(n), pk::VarInt(0), pk::Boolean(false), pk::VarInt(0), pk::VarInt(0),
               pk::String(R"({"text":"Steve"})"), pk::Boolean(false));
  return std::move(b).Packet(ClientboundPacketID::ClientboundPlayerChat);
}

// The offset and acknowledged bits at the end of a chat line or command.
std::pair<int, uint32_t> reported(const pk::Packet& p) {
  const auto& d = p.Data;
  EXPECT_GE(d.size(), 4u);
  // Offsets here stay below 128: one VarInt byte.
  int offset = d[d.size() - 4];
  // The 20 bits arrive lowest byte first: 0xe0000 is sent as 00 00 0e.
  uint32_t bits = d[d.size() - 3] | d[d.size() - 2] << 8 | static_cast<uint32_t>(d[d.size() - 1]) << 16;
  return {offset, bits};
}

TEST(ChatManager, SignedChatIsAcknowledgedAsTheGamesClientDoes) {
  Session s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.handle(signedChat(i)).ok());
  // Unsigned chat is not counted.
  ASSERT_TRUE(s.handle(playerChat(kCaptureSender, "plain", 0)).ok());
  ASSERT_TRUE(s.manager->SendCommand("list", 1700000000000).ok());
  pk::Packet p = s.pair.next();
  EXPECT_EQ(p.ID, ServerboundPacketID::ServerboundChatCommand);
  // The offset says how far the window of 20 moved since the last report. Three new messages push
  // in at the top end, which sets bits 17 to 19.
  EXPECT_EQ(reported(p), std::make_pair(3, 0xe0000u));  // slots 17..19

  // 64 waiting is the most the game's client leaves unacknowledged.
  for (int i = 3; i < 3 + 64; ++i) ASSERT_TRUE(s.handle(signedChat(i)).ok());
  EXPECT_TRUE(s.pair.nothingSent(50));
  // The command above reset the count. Messages 3 to 66 make 64 and stay silent, and number 67 is
  // the 65th, which triggers an acknowledgement of its own carrying 65.
  ASSERT_TRUE(s.handle(signedChat(67)).ok());
  p = s.pair.next();
  EXPECT_EQ(p.ID, ServerboundPacketID::ServerboundChatAck);
  EXPECT_EQ(p.Data, (std::vector<uint8_t>{65}));

  // A signature repeated right after is the same message to the server.
  ASSERT_TRUE(s.handle(signedChat(68)).ok());
  ASSERT_TRUE(s.handle(signedChat(68)).ok());
  ASSERT_TRUE(s.handle(signedChat(69)).ok());
  ASSERT_TRUE(s.manager->SendMessage("x", 1700000000000).ok());
  p = s.pair.next();
  EXPECT_EQ(p.ID, ServerboundPacketID::ServerboundChat);
  // Messages 68 and 69 count and the repeat of 68 does not, so the offset is 2. By now more than
  // 20 have been seen, so every bit is set.
  EXPECT_EQ(reported(p), std::make_pair(2, 0xfffffu));
  ASSERT_TRUE(s.manager->SendMessage("y", 1700000000001).ok());
  // Nothing signed came in between the two lines, so the offset is 0 while the bits stay as they
  // were.
  EXPECT_EQ(reported(s.pair.next()), std::make_pair(0, 0xfffffu));
  // 3 signed, 1 plain, 64, 1 and the last 3 make 72. The repeated message is left out of the count
  // but not out of the display.
  EXPECT_EQ(s.seen.size(), 72u);  // every line was still shown
}

// The game loop counts while another thread sends chat lines: in the order
// the packets leave, every report passes the server's check.
TEST(ChatManager, ReportsFromTwoThreadsStayValid) {
  Session s;
  constexpr int kSigned = 3000, kLines = 300;
  msgtest::ServerValidator server;
  // The validator has no lock. It is filled before the threads start and afterwards used by this
  // thread alone.
  for (int i = 0; i < kSigned; ++i) server.sent();  // all on their way before the bot reads one
  std::vector<pk::Packet> chats;
  for (int i = 0; i < kSigned; ++i) chats.push_back(signedChat(i));
  std::thread game([&] {
    for (const pk::Packet& p : chats) ASSERT_TRUE(s.handle(p).ok());
  });
  // A line refused by the full queue must not use up any count, or the offsets would fall short of
  // the number of messages at the end.
  std::thread lane([&] {
    // A full send queue refuses a line and reports nothing: try it again.
    for (int i = 0; i < kLines; ++i) {
      while (!s.manager->SendMessage("hi", 1700000000000 + i).ok()) std::this_thread::yield();
    }
  });
  int lines = 0;
  // Reports are checked in the order they left, because each offset is relative to the one before.
  // Counting a message in one packet but sending another first would fail here.
  while (lines < kLines) {
    pk::Packet p = s.pair.next();
    if (p.ID == ServerboundPacketID::ServerboundChatAck) {
      pk::VarInt n;
      ASSERT_TRUE(p.Scan(n).ok());
      ASSERT_TRUE(server.offset(n.V)) << "acknowledgement of " << n.V;
    } else if (p.ID == ServerboundPacketID::ServerboundChat) {
      auto [offset, bits] = reported(p);
      ASSERT_TRUE(server.update(offset, bits)) << "line " << lines << ": offset " << offset;
      ++lines;
    }
  }
  game.join();
  lane.join();
  // What is still waiting is acknowledged by the next line.
  ASSERT_TRUE(s.manager->SendMessage("last", 1700000001000).ok());
  // Acknowledgements queued before the last line come out first, so they are applied until that
  // line appears.
  for (;;) {
    pk::Packet p = s.pair.next();
    if (p.ID == ServerboundPacketID::ServerboundChatAck) {
      pk::VarInt n;
      ASSERT_TRUE(p.Scan(n).ok());
      ASSERT_TRUE(server.offset(n.V));
      continue;
    }
    auto [offset, bits] = reported(p);
    ASSERT_TRUE(server.update(offset, bits));
    break;
  }
  // The validator began with 20 empty slots and 3000 messages. Exactly 20 are left if the offsets
  // add up to 3000, with none counted twice or lost.
  EXPECT_EQ(server.count(), 20u);  // nothing left pending
}

}  // namespace

namespace {

// A command: its text, the caller's timestamp, a salt, no argument
// signatures, then the acknowledgements.
TEST(ChatManager, SendCommandWireForm) {
  Session s;
  // Eight different bytes in the timestamp make a wrong byte order visible in the comparison.
  ASSERT_TRUE(s.manager->SendCommand("kick Steve", 0x0102030405060708).ok());
  pk::Packet p = s.pair.next();
  EXPECT_EQ(p.ID, ServerboundPacketID::ServerboundChatCommand);
  std::vector<uint8_t> head{10, 'k', 'i', 'c', 'k', ' ', 'S', 't', 'e', 'v', 'e', 1, 2, 3, 4, 5, 6, 7, 8};
  // The head is 19 bytes: length, ten characters and the timestamp. Then come 8 for the salt, 1
  // for the signature count, 1 for the offset and 3 for the bits.
  ASSERT_EQ(p.Data.size(), head.size() + 8 + 1 + 1 + 3);
  EXPECT_EQ(std::vector<uint8_t>(p.Data.begin(), p.Data.begin() + head.size()), head);
  EXPECT_EQ(p.Data[head.size() + 8], 0);  // no argument signatures
}

}  // namespace

namespace {

struct ChatKeyPair {
  bot::msg::ChatKey key;
  chat::sign::RSAKey pub;
};

ChatKeyPair freshChatKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  ChatKeyPair out;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  unsigned char* p = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  out.key.privatePkcs8.assign(p, p + n);
  OPENSSL_free(p);
  PKCS8_PRIV_KEY_INFO_free(info);
  p = nullptr;
  n = i2d_PUBKEY(k, &p);
  out.key.publicSpki.assign(p, p + n);
  OPENSSL_free(p);
  EVP_PKEY_free(k);
  out.key.signatureV2 = {9, 8, 7};
  out.key.expiresAtMs = 1800000000000;
  out.pub = *chat::sign::ParseRSAPublicKey(out.key.publicSpki);
  return out;
}

// The receiving side's check of one of the bot's signatures: its own hash
// (MessageHash) and chain.
struct Receiver {
  chat::sign::Session session;
  pk::UUID sender;
  Receiver(const pk::UUID& id, const chat::sign::RSAKey& key, const pk::UUID& sender) : sender(sender) {
    session.SessionID = id;
    session.PublicKey.PubKey = key;
    session.InitValidate();
  }
  bool accepts(int32_t index, const chat::sign::Signature& sig, const std::string& text, int64_t ts, int64_t salt,
               const std::vector<chat::sign::Signature>& lastSeen) {
    chat::sign::Message m;
    m.Prev = {index, sender, session.SessionID};
    m.Signature = std::make_shared<chat::sign::Signature>(sig);
    m.MessageBody.PlainMsg = text;
    m.MessageBody.Timestamp = chat::sign::Timestamp(std::chrono::milliseconds(ts));
    m.MessageBody.Salt = salt;
    for (const auto& s : lastSeen) m.MessageBody.LastSeen.push_back(std::make_shared<chat::sign::Signature>(s));
    return session.VerifyAndUpdate(m);
  }
};

chat::sign::Signature sigOf(int n) {
  chat::sign::Signature sig{};
  sig[0] = static_cast<uint8_t>(n);
  sig[1] = static_cast<uint8_t>(n >> 8);
  return sig;
}

// With a chat session, every chat line and each argument the game signs in a
// command is signed over the window the packet acknowledges, one chain index
// each, in the order the packets leave; a nested `execute ... run` command
// takes none, and a new key starts a new session and chain.
TEST(ChatManager, ChatSessionSignsLinesAndCommandArguments) {
  Session s;
  s.client.UUID = signtest::MakeUUID(0x70);
  const ChatKeyPair k = freshChatKey();
  ASSERT_TRUE(s.manager->StartChatSession(k.key).ok());
  pk::Packet p = s.pair.next();
  ASSERT_EQ(p.ID, ServerboundPacketID::ServerboundChatSessionUpdate);
  pk::UUID session;
  pk::Long expires;
  pk::ByteArray spki, keySig;
  ASSERT_TRUE(p.Scan(session, expires, spki, keySig).ok());
  EXPECT_EQ(expires.V, k.key.expiresAtMs);
  EXPECT_EQ(std::vector<uint8_t>(spki), k.key.publicSpki);
  EXPECT_EQ(std::vector<uint8_t>(keySig), k.key.signatureV2);
  Receiver server(session, k.pub, s.client.UUID);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.handle(signedChat(i)).ok());
  const std::vector<chat::sign::Signature> window = {sigOf(0), sigOf(1), sigOf(2)};

  const int64_t ts = 1700000000000;
  ASSERT_TRUE(s.manager->SendMessage("hello", ts).ok());
  pk::String text;
  pk::Long stamp, salt;
  pk::Option<chat::sign::Signature> sig;
  chat::sign::HistoryUpdate seen{pk::VarInt(0), pk::NewFixedBitSet(20)};
  p = s.pair.next();
  ASSERT_TRUE(p.Scan(text, stamp, salt, sig, seen).ok());
  ASSERT_TRUE(sig.Has);
  EXPECT_EQ(seen.Offset, 3);
  EXPECT_TRUE(server.accepts(0, sig.Val, "hello", ts, salt.V, window));

  // A fourth signed line comes in: the command signs over the new window.
  ASSERT_TRUE(s.handle(signedChat(3)).ok());
  ASSERT_TRUE(s.manager->SendCommand("tell Steve hi there", ts + 1).ok());
  pk::VarInt count;
  pk::String name;
  chat::sign::Signature argSig;
  p = s.pair.next();
  ASSERT_TRUE(p.Scan(text, stamp, salt, count, name, argSig, seen).ok());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::string(name), "message");
  EXPECT_TRUE(server.accepts(1, argSig, "hi there", ts + 1, salt.V, {sigOf(0), sigOf(1), sigOf(2), sigOf(3)}));

  // Nothing after `execute ... run` is signed, and the chain does not move.
  ASSERT_TRUE(s.manager->SendCommand("execute as @a run say hi", ts + 2).ok());
  p = s.pair.next();
  ASSERT_TRUE(p.Scan(text, stamp, salt, count, seen).ok());
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(s.manager->SendMessage("next", ts + 3).ok());
  ASSERT_TRUE(s.pair.next().Scan(text, stamp, salt, sig, seen).ok());
  EXPECT_TRUE(server.accepts(2, sig.Val, "next", ts + 3, salt.V, {sigOf(0), sigOf(1), sigOf(2), sigOf(3)}));

  // A renewed key: a new session whose chain starts again at 0.
  const ChatKeyPair k2 = freshChatKey();
  ASSERT_TRUE(s.manager->StartChatSession(k2.key).ok());
  pk::UUID session2;
  ASSERT_TRUE(s.pair.next().Scan(session2, expires, spki, keySig).ok());
  EXPECT_NE(session2, session);
  Receiver renewed(session2, k2.pub, s.client.UUID);
  ASSERT_TRUE(s.manager->SendMessage("renewed", ts + 4).ok());
  ASSERT_TRUE(s.pair.next().Scan(text, stamp, salt, sig, seen).ok());
  EXPECT_TRUE(renewed.accepts(0, sig.Val, "renewed", ts + 4, salt.V, {sigOf(0), sigOf(1), sigOf(2), sigOf(3)}));
}

// A line the full send queue refuses never reaches the server, whose chain
// advances only with what it receives: the line takes no index, and the
// chain goes on unbroken once the queue drains.
TEST(ChatManager, ALineTheQueueRefusesTakesNoChainIndex) {
  Session s;
  s.client.UUID = signtest::MakeUUID(0x71);
  const ChatKeyPair k = freshChatKey();
  ASSERT_TRUE(s.manager->StartChatSession(k.key).ok());
  pk::UUID session;
  pk::Long expires;
  pk::ByteArray spki, keySig;
  ASSERT_TRUE(s.pair.next().Scan(session, expires, spki, keySig).ok());
  Receiver server(session, k.pub, s.client.UUID);

  const int64_t ts = 1700000000000;
  int sent = 0;
  while (s.manager->SendMessage("line " + std::to_string(sent), ts + sent).ok()) {
    ++sent;
    ASSERT_LT(sent, 100000) << "the queue never filled";
  }
  pk::String text;
  pk::Long stamp, salt;
  pk::Option<chat::sign::Signature> sig;
  chat::sign::HistoryUpdate seen{pk::VarInt(0), pk::NewFixedBitSet(20)};
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(s.pair.next().Scan(text, stamp, salt, sig, seen).ok());
    ASSERT_TRUE(server.accepts(i, sig.Val, "line " + std::to_string(i), ts + i, salt.V, {})) << i;
  }
  ASSERT_TRUE(s.manager->SendMessage("after", ts + sent).ok());
  ASSERT_TRUE(s.pair.next().Scan(text, stamp, salt, sig, seen).ok());
  EXPECT_TRUE(server.accepts(sent, sig.Val, "after", ts + sent, salt.V, {}));
}

}  // namespace

namespace {

// A login packet in the middle of play (a proxy's switch): the bot signs
// nothing until the new server has its session, and the new session has a
// new UUID and the key in use now (the renewed one, not the first), a chain
// from index 0 and a window from the new server's messages only.
TEST(ChatManager, ANewServerGetsANewSessionWithTheKeyInUse) {
  Session s;
  s.client.UUID = signtest::MakeUUID(0x72);
  // Without a key there is no session to restart.
  ASSERT_TRUE(s.manager->RestartChatSession().ok());
  EXPECT_TRUE(s.pair.nothingSent());

  const ChatKeyPair first = freshChatKey(), renewed = freshChatKey();
  ASSERT_TRUE(s.manager->StartChatSession(first.key).ok());
  ASSERT_TRUE(s.manager->StartChatSession(renewed.key).ok());
  pk::UUID old, session;
  pk::Long expires;
  pk::ByteArray spki, keySig;
  ASSERT_TRUE(s.pair.next().Scan(old, expires, spki, keySig).ok());
  ASSERT_TRUE(s.pair.next().Scan(old, expires, spki, keySig).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.handle(signedChat(i)).ok());
  const int64_t ts = 1700000000000;
  ASSERT_TRUE(s.manager->SendMessage("old server", ts).ok());
  (void)s.pair.next();

  s.manager->ResetChatState();
  pk::String text;
  pk::Long stamp, salt;
  pk::Option<chat::sign::Signature> sig;
  chat::sign::HistoryUpdate seen{pk::VarInt(0), pk::NewFixedBitSet(20)};
  ASSERT_TRUE(s.manager->SendMessage("between", ts + 1).ok());
  ASSERT_TRUE(s.pair.next().Scan(text, stamp, salt, sig, seen).ok());
  EXPECT_FALSE(sig.Has);
  EXPECT_EQ(seen.Offset, 0);

  ASSERT_TRUE(s.manager->RestartChatSession().ok());
  ASSERT_TRUE(s.pair.next().Scan(session, expires, spki, keySig).ok());
  EXPECT_NE(session, old);
  EXPECT_EQ(std::vector<uint8_t>(spki), renewed.key.publicSpki);
  Receiver server(session, renewed.pub, s.client.UUID);
  ASSERT_TRUE(s.handle(signedChat(7)).ok());
  ASSERT_TRUE(s.manager->SendMessage("new server", ts + 2).ok());
  ASSERT_TRUE(s.pair.next().Scan(text, stamp, salt, sig, seen).ok());
  ASSERT_TRUE(sig.Has);
  EXPECT_EQ(seen.Offset, 1);
  EXPECT_TRUE(server.accepts(0, sig.Val, "new server", ts + 2, salt.V, {sigOf(7)}));
}

}  // namespace
