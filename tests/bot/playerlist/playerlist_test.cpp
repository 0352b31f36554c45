#include "bot/playerlist/playerlist.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bot/client.h"
#include "data/packetid/packetid.h"
#include "net/packet/composite.h"
#include "support/capture.h"

using bot::playerlist::PlayerInfo;
using bot::playerlist::PlayerList;
using net::packet::Boolean;
using net::packet::Builder;
using net::packet::Packet;
using net::packet::String;
using net::packet::UUID;
using net::packet::VarInt;
using yggdrasil::user::Property;

namespace {

// Ids differ in the last byte. The fixed first byte keeps every one of them different from the
// zero UUID, which stands for a profile id that was never set.
UUID U(uint8_t n) {
  UUID u{};
  u[0] = 0xaa;
  u[15] = n;
  return u;
}

// A DER SubjectPublicKeyInfo of a fresh key of the given OpenSSL type.
std::vector<uint8_t> KeyDER(bool rsa) {
  EVP_PKEY* k = rsa ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256");
  // The first call with a null target just returns the length. The second writes the bytes and
  // moves the pointer it is given, which is why it gets p and not the vector's own pointer.
  int n = i2d_PUBKEY(k, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PUBKEY(k, &p);
  EVP_PKEY_free(k);
  return der;
}

// The key is made once, on first use, because generating RSA keys is slow. As the vector is
// static, entries can keep a pointer to it.
const std::vector<uint8_t>& RSADER() {
  static const std::vector<uint8_t> der = KeyDER(true);
  return der;
}

// Per-entry fields of an update, written in bit order by Update().
struct Entry {
  UUID id{};
  std::string name{};
  std::vector<Property> props{};
  // Not owned: the bytes have to stay alive until Update has written them.
  const std::vector<uint8_t>* sessionKey = nullptr;  // initialize chat; null: absent
  UUID sessionID{};
  int32_t gamemode = 0;
  bool listed = false;
  int32_t latency = 0;
  std::optional<std::string> displayName{};
};

// One action mask applies to the whole packet, so every entry carries the same set of fields. A
// value whose bit is clear is left out without notice, and a test has to set both the bit and the
// value.
Packet Update(uint8_t actions, const std::vector<Entry>& entries) {
  Builder b;
  b.WriteByte(actions);
  b.WriteField(VarInt(static_cast<int32_t>(entries.size())));
  for (const Entry& e : entries) {
    b.WriteField(e.id);
    if (actions & 0x01) b.WriteField(String(e.name), net::packet::Ary(e.props));
    if (actions & 0x02) {
      // The flag is written even when there is no key. With the action bit set, a false flag tells
      // the list to drop the session it has, which differs from not sending the action at all. The
      // display name below works the same way.
      b.WriteField(Boolean(e.sessionKey != nullptr));
      if (e.sessionKey) {
        b.WriteField(e.sessionID, net::packet::Long(4102444800000), net::packet::ByteArray(*e.sessionKey),
                     net::packet::ByteArray(std::vector<uint8_t>(512, 7)));
      }
    }
    if (actions & 0x04) b.WriteField(VarInt(e.gamemode));
    if (actions & 0x08) b.WriteField(Boolean(e.listed));
    if (actions & 0x10) b.WriteField(VarInt(e.latency));
    if (actions & 0x20) {
      b.WriteField(Boolean(e.displayName.has_value()));
      if (e.displayName) b.WriteField(chat::Message(*e.displayName));
    }
  }
  return std::move(b).Packet(data::packetid::ClientboundPlayerInfoUpdate);
}

// The payload is a count followed by the ids, with no other fields.
Packet Remove(const std::vector<UUID>& ids) {
  return net::packet::Marshal(data::packetid::ClientboundPlayerInfoRemove, net::packet::Ary(ids));
}

// The list as it is wired into a client: packets go through the dispatch.
struct Wired {
  // The client comes first because the list registers with it while being built.
  std::shared_ptr<bot::Client> client = bot::NewClient();
  std::shared_ptr<PlayerList> pl = bot::playerlist::New(*client);

  base::Error Handle(const Packet& p) { return client->Events.handlePacket(p); }
  // Looks up without inserting, unlike operator[], so asking for a missing player does not change
  // the list. The pointer is borrowed and holds as long as something still owns the entry.
  const PlayerInfo* Get(uint8_t n) const {
    auto it = pl->PlayerInfos.find(U(n));
    return it == pl->PlayerInfos.end() ? nullptr : it->second.get();
  }
};

}  // namespace

TEST(PlayerList, AddPlayersWithProperties) {
  Wired w;
  ASSERT_TRUE(w.Handle(Update(0x01, {{.id = U(1), .name = "Steve", .props = {{"textures", "abc", "sig"}}},
                                     {.id = U(2), .name = "Alex", .props = {{"a", "b", ""}, {"c", "d", ""}}}}))
                  .ok());
  ASSERT_EQ(w.pl->PlayerInfos.size(), 2u);
  const PlayerInfo* s = w.Get(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GameProfile.ID, U(1));
  EXPECT_EQ(s->GameProfile.Name, "Steve");
  EXPECT_EQ(s->GameProfile.Properties, (std::vector<Property>{{"textures", "abc", "sig"}}));
  EXPECT_EQ(w.Get(2)->GameProfile.Name, "Alex");
  EXPECT_EQ(w.Get(2)->GameProfile.Properties.size(), 2u);
  // The packet had the add-player bit alone, so everything else keeps its default.
  EXPECT_FALSE(s->Listed);
  EXPECT_EQ(s->ChatSession, nullptr);
}

TEST(PlayerList, ActionSets) {
  struct Check {
    std::string name;
    // Whether the profile id is filled in. The add-player action does that, so an entry created by
    // another action has a zero profile id although it is stored under the real one.
    bool profileID;
    bool session;
    int32_t gamemode, latency;
    bool listed;
    std::optional<std::string> display;
  };
  struct Case {
    const char* what;
    uint8_t actions;
    Entry entry;
    Check want;
  };
  // The masks are sums of single bits: 0x3f is the six actions together and 0x18 is 0x08 for
  // listed plus 0x10 for latency. Under 0xc0 the game mode 5 is never written, so 0 is expected.
  // The latency of -1 checks that negative values survive the VarInt.
  const Case cases[] = {
      {"game mode for an unknown player creates a zero entry", 0x04, {.id = U(9), .gamemode = 3},
       {"", false, false, 3, 0, false, {}}},
      {"all six actions in bit order", 0x3f,
       {.id = U(9), .name = "Steve", .props = {{"p", "v", ""}}, .sessionKey = &RSADER(), .sessionID = U(77),
        .gamemode = 1, .listed = true, .latency = 250, .displayName = "The Steve"},
       {"Steve", true, true, 1, 250, true, "The Steve"}},
      {"bits 6 and 7 read only the UUIDs", 0xc0, {.id = U(9), .gamemode = 5}, {"", false, false, 0, 0, false, {}}},
      {"listed and latency", 0x18, {.id = U(9), .listed = true, .latency = -1}, {"", false, false, 0, -1, true, {}}},
  };
  for (const Case& tc : cases) {
    Wired w;
    // Two entries for one UUID: the second finds the first's entry, and the
    // reader must be exactly aligned to decode it.
    Packet p = Update(tc.actions, {tc.entry, tc.entry});
    base::Error err = w.Handle(p);
    ASSERT_TRUE(err.ok()) << tc.what << ": " << err.text();
    // Both copies carry the same id and must end in one entry. A reader that took too few or too
    // many bytes for the first would find a different id for the second.
    ASSERT_EQ(w.pl->PlayerInfos.size(), 1u) << tc.what;
    const PlayerInfo* e = w.Get(9);
    EXPECT_EQ(e->GameProfile.Name, tc.want.name) << tc.what;
    EXPECT_EQ(e->GameProfile.ID, tc.want.profileID ? U(9) : UUID{}) << tc.what;
    EXPECT_EQ(e->ChatSession != nullptr, tc.want.session) << tc.what;
    if (e->ChatSession) {
      EXPECT_EQ(e->ChatSession->SessionID, U(77)) << tc.what;
      EXPECT_TRUE(e->ChatSession->Valid()) << tc.what;
    }
    EXPECT_EQ(e->Gamemode, tc.want.gamemode) << tc.what;
    EXPECT_EQ(e->Latency, tc.want.latency) << tc.what;
    EXPECT_EQ(e->Listed, tc.want.listed) << tc.what;
    // A missing display name is a null pointer in the list and an empty optional in the table, so
    // the two are brought to one form before comparing.
    EXPECT_EQ(e->DisplayName ? std::optional(e->DisplayName->ClearString()) : std::nullopt, tc.want.display)
        << tc.what;
  }
}

TEST(PlayerList, ChatSessionAndDisplayNameAreReplacedAndCleared) {
  Wired w;
  ASSERT_TRUE(w.Handle(Update(0x22, {{.id = U(1), .sessionKey = &RSADER(), .sessionID = U(10), .displayName = "x"}})).ok());
  // Holding the first session keeps its memory in use, so the second cannot get the same address.
  // That makes the comparison of the two pointers below meaningful.
  std::shared_ptr<chat::sign::Session> first = w.Get(1)->ChatSession;
  ASSERT_NE(first, nullptr);

  // A second announcement replaces the session with a fresh chain.
  ASSERT_TRUE(w.Handle(Update(0x02, {{.id = U(1), .sessionKey = &RSADER(), .sessionID = U(11)}})).ok());
  std::shared_ptr<chat::sign::Session> second = w.Get(1)->ChatSession;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->SessionID, U(11));
  EXPECT_TRUE(second->Valid());
  // A new session has no last message, so the sender's chain can start again from the beginning.
  EXPECT_FALSE(second->LastMsg().has_value());

  // Mask 0x22 sends both flags as false, which clears the session and the display name in one
  // packet.
  ASSERT_TRUE(w.Handle(Update(0x22, {{.id = U(1)}})).ok());
  EXPECT_EQ(w.Get(1)->ChatSession, nullptr);
  EXPECT_EQ(w.Get(1)->DisplayName, nullptr);
  // The replaced session is still usable by whoever held it.
  EXPECT_EQ(second->SessionID, U(11));
}

TEST(PlayerList, Remove) {
  Wired w;
  ASSERT_TRUE(w.Handle(Update(0x01, {{.id = U(1), .name = "a"}, {.id = U(2), .name = "b"}})).ok());
  std::shared_ptr<PlayerInfo> held = w.pl->PlayerInfos[U(1)];
  // U(7) is not in the list. It is passed over without an error, and the id after it is still
  // removed.
  ASSERT_TRUE(w.Handle(Remove({U(7), U(1)})).ok());
  EXPECT_EQ(w.Get(1), nullptr);
  ASSERT_NE(w.Get(2), nullptr);
  EXPECT_EQ(held->GameProfile.Name, "a");  // a held entry outlives its removal

  // The count promises two ids but a single byte of the first one follows.
  base::Error err = w.Handle(Packet{data::packetid::ClientboundPlayerInfoRemove, {0x02, 0xaa}});
  EXPECT_EQ(err.text(),
            "handle packet ClientboundPlayerInfoRemove error: scanning packet field[0] error: unexpected EOF");
  // The failed packet leaves the remaining entry alone.
  EXPECT_NE(w.Get(2), nullptr);
}

TEST(PlayerList, DecodingErrorsKeepWhatWasApplied) {
  std::vector<uint8_t> ec = KeyDER(false);
  // Mask 0x05 is add-player plus game mode. The game mode comes last in each entry, so dropping
  // the packet's final byte loses just the second player's game mode.
  Packet two = Update(0x05, {{.id = U(1), .name = "a", .gamemode = 1}, {.id = U(2), .name = "b", .gamemode = 2}});
  Builder bn;
  // A display name whose JSON stops after an opening quote. The string itself is complete, so the
  // failure comes from parsing it and not from running out of bytes.
  bn.WriteByte(0x20);
  bn.WriteField(VarInt(1), U(4), Boolean(true), String("{\""));
  Packet badName = std::move(bn).Packet(58);
  struct Case {
    const char* what;
    Packet p;
    const char* err;
    std::vector<uint8_t> present;  // entries afterwards
  };
  // The second cut keeps 27 bytes: mask and count (2), the first entry's id (16), its name with an
  // empty property list (3), its game mode (1) and 5 bytes of the next id. An entry exists from
  // the moment its id is read, which is why players 3 and 4 are present although their own fields
  // were refused.
  std::vector<Case> cases = {
      {"empty payload", Packet{58, {}}, "EOF", {}},
      {"no entry count", Packet{58, {0x01}}, "EOF", {}},
      {"cut inside the second UUID", Packet{58, {two.Data.begin(), two.Data.begin() + 2 + 16 + 3 + 1 + 5}},
       "unexpected EOF", {1}},
      // The second entry exists although its game mode never arrived.
      {"cut before the second game mode", Packet{58, {two.Data.begin(), two.Data.end() - 1}}, "EOF", {1, 2}},
      {"elliptic-curve session key", Update(0x02, {{.id = U(3), .sessionKey = &ec}}), "expect RSA public key", {3}},
      {"malformed display name", badName, nullptr, {4}},
  };
  for (const Case& tc : cases) {
    PlayerList pl;
    // Called without the dispatch, so the error text has no packet name in front.
    base::Error err = pl.handlePlayerInfoUpdatePacket(tc.p);
    ASSERT_FALSE(err.ok()) << tc.what;
    // A null expected text accepts any message, as for malformed JSON, where just the failure
    // itself is checked.
    if (tc.err) {
      EXPECT_EQ(err.text(), tc.err) << tc.what;
    }
    EXPECT_EQ(pl.PlayerInfos.size(), tc.present.size()) << tc.what;
    for (uint8_t n : tc.present) EXPECT_TRUE(pl.PlayerInfos.count(U(n))) << tc.what << " entry " << int(n);
  }
  // The first entry of the cut packet was fully applied.
  PlayerList pl;
  (void)pl.handlePlayerInfoUpdatePacket(Packet{58, {two.Data.begin(), two.Data.end() - 1}});
  EXPECT_EQ(pl.PlayerInfos[U(1)]->Gamemode, 1);
  EXPECT_EQ(pl.PlayerInfos[U(2)]->GameProfile.Name, "b");
  // The name came before the cut and was stored. The game mode did not, so it stays at its default
  // and not at the 2 that was meant.
  EXPECT_EQ(pl.PlayerInfos[U(2)]->Gamemode, 0);
}

// A walk from another task sees the list before or after each packet, never
// in between: every packet adds or removes a whole group of 40 players.
TEST(PlayerList, NamesSeeWholePackets) {
  constexpr int kGroup = 40;
  auto group = [](int g) {
    std::vector<Entry> es(kGroup);
    for (int i = 0; i < kGroup; ++i) {
      es[static_cast<size_t>(i)].id = U(static_cast<uint8_t>(i));
      es[static_cast<size_t>(i)].id[1] = static_cast<uint8_t>(g);
      es[static_cast<size_t>(i)].name = "p";
    }
    return es;
  };
  std::vector<Packet> adds, removes;
  for (int g = 0; g < 4; ++g) {
    adds.push_back(Update(0x01, group(g)));
    std::vector<UUID> ids;
    for (const Entry& e : group(g)) ids.push_back(e.id);
    removes.push_back(Remove(ids));
  }

  Wired w;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, walks{0};
  // The writes start once the reader walks, so that the two overlap however
  // the threads are scheduled.
  std::latch walking(1);
  std::thread reader([&] {
    do {
      if (w.pl->Names().size() % kGroup) ++torn;
      if (walks.fetch_add(1) == 0) walking.count_down();
    } while (!done);
  });
  walking.wait();
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(w.Handle(adds[static_cast<size_t>(i % 4)]).ok());
    if (i % 2) {
      ASSERT_TRUE(w.Handle(removes[static_cast<size_t>((i + 1) % 4)]).ok());
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(walks.load(), 0);
}

// The real captures decode with the handlers' field lists, go through the
// handlers in order, and agree with their JSON on every field read.
TEST(PlayerList, RealCaptures) {
  Wired w;
  auto uuidOf = [](const nlohmann::json& j) {
    auto u = UUID::Parse(j.get<std::string>());
    EXPECT_TRUE(u.has_value());
    return *u;
  };
  auto numbers = testsupport::captureNumbers("player_info");
  // Without this check, missing captures would skip the loop and look like a pass.
  ASSERT_FALSE(numbers.empty());
  for (int n : numbers) {
    Packet p = testsupport::loadPacket("player_info", n);
    nlohmann::json j = testsupport::loadJSON("player_info", n);
    ASSERT_EQ(p.ID, data::packetid::ClientboundPlayerInfoUpdate) << n;
    base::Error err = w.Handle(p);
    ASSERT_TRUE(err.ok()) << n << ": " << err.text();
    int actions = j["action"].get<int>();
    // The comparison runs right after each packet, because a later capture may change the same
    // player again.
    for (const auto& e : j["data"]) {
      auto it = w.pl->PlayerInfos.find(uuidOf(e["uuid"]));
      ASSERT_NE(it, w.pl->PlayerInfos.end()) << n;
      const PlayerInfo& info = *it->second;
      // Fields are compared just where the mask says they were sent. Other fields may hold values
      // from earlier packets that this JSON does not mention.
      if (actions & 0x01) {
        EXPECT_EQ(info.GameProfile.ID, it->first) << n;
        EXPECT_EQ(info.GameProfile.Name, e["player"]["name"].get<std::string>()) << n;
        ASSERT_EQ(info.GameProfile.Properties.size(), e["player"]["properties"].size()) << n;
        for (size_t i = 0; i < info.GameProfile.Properties.size(); ++i) {
          const auto& jp = e["player"]["properties"][i];
          EXPECT_EQ(info.GameProfile.Properties[i].Name, jp["key"].get<std::string>()) << n;
          EXPECT_EQ(info.GameProfile.Properties[i].Value, jp["value"].get<std::string>()) << n;
        }
      }
      if (actions & 0x02) {
        EXPECT_EQ(info.ChatSession != nullptr, e.contains("chatSession")) << n;
      }
      if (actions & 0x04) {
        EXPECT_EQ(info.Gamemode, e["gamemode"].get<int>()) << n;
      }
      if (actions & 0x08) {
        EXPECT_EQ(info.Listed, e["listed"].get<bool>()) << n;
      }
      if (actions & 0x10) {
        EXPECT_EQ(info.Latency, e["latency"].get<int>()) << n;
      }
      if (actions & 0x20) {
        EXPECT_EQ(info.DisplayName != nullptr, e.contains("displayName")) << n;
      }
    }
  }
  // Captures 2 and 3 added nmptestbot and tempBot; 4 and 5 changed the first's
  // game mode and back.
  EXPECT_EQ(w.pl->PlayerInfos.size(), 2u);

  for (int n : testsupport::captureNumbers("player_remove")) {
    Packet p = testsupport::loadPacket("player_remove", n);
    nlohmann::json j = testsupport::loadJSON("player_remove", n);
    ASSERT_EQ(p.ID, data::packetid::ClientboundPlayerInfoRemove) << n;
    ASSERT_TRUE(w.Handle(p).ok()) << n;
    // Looks for each id with count so that the check itself adds nothing back.
    for (const auto& id : j["players"]) EXPECT_EQ(w.pl->PlayerInfos.count(uuidOf(id)), 0u) << n;
  }
  // The removals took out tempBot, so one of the two players is left.
  std::vector<std::string> names = w.pl->Names();
  EXPECT_EQ(names, std::vector<std::string>{"nmptestbot"});
}

Packet Other(data::packetid::ClientboundPacketID id) { return Packet{id, {}}; }

// Who joined: the list a server sends at the bot's login (those already in)
// is marked first, in every order servers send it; what is added after it,
// or made listed, is a join; removals are reported once.
TEST(PlayerList, AddedAndRemovedListeners) {
  Wired w;
  w.client->UUID = U(100);
  std::vector<std::string> seen;
  w.pl->OnAdded([&](const std::vector<bot::playerlist::Entry>& added, bool first) {
    std::string s = first ? "first:" : "later:";
    for (const auto& e : added) s += " " + e.Name + (e.Listed ? "" : "(unlisted)");
    seen.push_back(s);
  });
  std::vector<UUID> removed;
  w.pl->OnRemoved([&](const std::vector<UUID>& ids) { removed.insert(removed.end(), ids.begin(), ids.end()); });

  const uint8_t addListed = 0x01 | 0x08;
  ASSERT_TRUE(w.Handle(Update(addListed, {{.id = U(1), .name = "Old", .listed = true}})).ok());
  ASSERT_TRUE(w.Handle(Update(addListed, {{.id = U(100), .name = "bot", .listed = true}})).ok());
  ASSERT_TRUE(w.Handle(Other(data::packetid::ClientboundSetHealth)).ok());
  ASSERT_TRUE(w.Handle(Update(addListed, {{.id = U(2), .name = "New", .listed = true},
                                          {.id = U(3), .name = "Ghost", .listed = false}}))
                  .ok());
  // Latency and game mode updates tell of no join; a second add of a known
  // entry is none either.
  ASSERT_TRUE(w.Handle(Update(0x10, {{.id = U(2), .latency = 5}})).ok());
  ASSERT_TRUE(w.Handle(Update(addListed, {{.id = U(2), .name = "New", .listed = true}})).ok());
  // The unlisted entry becomes listed.
  ASSERT_TRUE(w.Handle(Update(0x08, {{.id = U(3), .listed = true}})).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"first: Old", "first: bot", "later: New Ghost(unlisted)", "later: Ghost"}));

  ASSERT_TRUE(w.Handle(Remove({U(9), U(2)})).ok());
  EXPECT_EQ(removed, (std::vector<UUID>{U(2)}));

  // Lookups copy what other tasks need; a name is found as the server
  // compares names, the exact one first.
  ASSERT_TRUE(w.Handle(Update(addListed, {{.id = U(4), .name = "steve", .listed = true},
                                          {.id = U(5), .name = "Steve", .listed = true}}))
                  .ok());
  ASSERT_TRUE(w.pl->ByName("Steve"));
  EXPECT_EQ(w.pl->ByName("Steve")->ID, U(5));
  EXPECT_EQ(w.pl->ByName("steve")->ID, U(4));
  EXPECT_TRUE(w.pl->ByName("OLD"));
  EXPECT_FALSE(w.pl->ByName("Nobody"));
  ASSERT_TRUE(w.pl->ByID(U(3)));
  EXPECT_EQ(w.pl->ByID(U(3))->Name, "Ghost");
  EXPECT_TRUE(w.pl->ByID(U(3))->Listed);

  w.pl->Clear();
  EXPECT_TRUE(w.pl->Names().empty());
  EXPECT_FALSE(w.pl->ByID(U(1)));
}

namespace {

// One packet a server sends at a login: a tab-list update with these
// entries (U(100) is the bot), or a packet of another kind.
struct Step {
  std::vector<uint8_t> ids;
  data::packetid::ClientboundPacketID other = data::packetid::ClientboundPlayerInfoUpdate;
};
constexpr auto kHealth = data::packetid::ClientboundSetHealth;
constexpr auto kKeepAlive = data::packetid::ClientboundKeepAlive;

}  // namespace

// The orders servers send the tab list in at a login (vanilla's
// PlayerList.placeNewPlayer: the others, then the own entry, then the
// world's state; Paper: the own entry first; Spigot: one packet per player,
// then the own entry twice), and a proxy's switch: a login packet in the
// middle of play starts an empty list whose login list follows. Only the
// player added after the login's list is a join.
TEST(PlayerList, LoginListInEveryOrder) {
  const auto login = data::packetid::ClientboundLogin;
  struct Case {
    const char* order;
    std::vector<Step> steps;
  } cases[] = {
      {"vanilla", {{{1, 2, 3, 4}}, {{100}}, {{}, kHealth}, {{5}}}},
      {"vanilla, nobody in", {{{}}, {{100}}, {{}, kHealth}, {{5}}}},
      {"paper", {{{100}}, {{1, 2, 3, 4}}, {{}, kHealth}, {{5}}}},
      {"spigot", {{{1}}, {{2}}, {{3}}, {{4}}, {{100}}, {{100}}, {{}, kHealth}, {{5}}}},
      // A server that never lists the bot: its first keep-alive ends the list.
      {"no own entry", {{{1, 2, 3, 4}}, {{}, kHealth}, {{3}}, {{}, kKeepAlive}, {{5}}}},
  };
  for (const Case& c : cases) {
    Wired w;
    w.client->UUID = U(100);
    std::vector<std::string> joins;
    w.pl->OnAdded([&](const std::vector<bot::playerlist::Entry>& added, bool first) {
      for (const auto& e : added) {
        if (!first) joins.push_back(e.Name);
      }
    });
    ASSERT_TRUE(w.Handle(Other(login)).ok());
    for (const Step& st : c.steps) {
      if (st.other != data::packetid::ClientboundPlayerInfoUpdate) {
        ASSERT_TRUE(w.Handle(Other(st.other)).ok());
        continue;
      }
      std::vector<Entry> entries;
      for (uint8_t id : st.ids) entries.push_back({.id = U(id), .name = "p" + std::to_string(id), .listed = true});
      ASSERT_TRUE(w.Handle(Update(0x01 | 0x08, entries)).ok());
    }
    EXPECT_EQ(joins, std::vector<std::string>{"p5"}) << c.order;

    // A proxy moves the bot: the old server's entries go, the new server's
    // are there already, and a later one joins.
    joins.clear();
    ASSERT_TRUE(w.Handle(Remove({U(1), U(2), U(3), U(4), U(5), U(100)})).ok());
    ASSERT_TRUE(w.Handle(Update(0x01 | 0x08, {{.id = U(9), .name = "left behind", .listed = true}})).ok());
    ASSERT_TRUE(w.Handle(Other(login)).ok());
    EXPECT_FALSE(w.pl->ByID(U(9))) << c.order << ": the list of the old server was kept";
    ASSERT_TRUE(w.Handle(Other(data::packetid::ClientboundRespawn)).ok());
    ASSERT_TRUE(w.Handle(Update(0x01 | 0x08, {{.id = U(7), .name = "p7", .listed = true}})).ok());
    ASSERT_TRUE(w.Handle(Update(0x01 | 0x08, {{.id = U(100), .name = "bot", .listed = true}})).ok());
    ASSERT_TRUE(w.Handle(Other(kHealth)).ok());
    ASSERT_TRUE(w.Handle(Update(0x01 | 0x08, {{.id = U(8), .name = "p8", .listed = true}})).ok());
    EXPECT_EQ(joins, (std::vector<std::string>{"left behind", "p8"})) << c.order;
    std::vector<std::string> names = w.pl->Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bot", "p7", "p8"})) << c.order;
  }
}
