// Chat packets through the chat manager's handlers, as a game session gets
// them: a registry with the seven chat types of a 1.20.1 server, a listed
// sender without a chat session and one with a session whose key is ours.
//
// The input is a sequence of records, all handled by one manager so that the
// signature cache carries over: a kind byte, a big-endian 16-bit length, then
// that many payload bytes (or what is left). Kinds, by their low two bits:
//   0  player chat payload as it is
//   1  player chat payload whose signature is replaced by a valid one when
//      the payload names the sender with the session and its last-seen
//      entries resolve, so that accepted messages and the cache they fill are
//      reached too
//   2  disguised chat payload
//   3  system chat payload
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/msg/manager.h"
#include "bot/playerlist/playerlist.h"
#include "chat/sign/message.h"
#include "chat/sign/public_key.h"
#include "data/packetid/packetid.h"
#include "net/packet/packet.h"

namespace {

namespace pk = net::packet;
namespace sign = chat::sign;
using data::packetid::ClientboundPacketID;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

pk::UUID makeUUID(uint8_t first) {
  pk::UUID u{};
  u[0] = first;
  u[15] = 1;
  return u;
}

// Senders: 01 00..00 01 has no chat session, 02 00..00 01 has one.
const pk::UUID kPlain = makeUUID(1);
const pk::UUID kSigned = makeUUID(2);
const pk::UUID kSession = makeUUID(3);

registry::Registry<registry::ChatType> vanillaChatTypes() {
  auto decoration = [](std::string key, std::vector<std::string> params, std::optional<chat::Style> style = {}) {
    return chat::Decoration{std::move(key), std::move(params), std::move(style)};
  };
  chat::Style whisper;
  whisper.Color = "gray";
  whisper.Italic = true;
  registry::Registry<registry::ChatType> r;
  r.Type = "minecraft:chat_type";
  auto add = [&](std::string name, chat::Decoration chat, chat::Decoration narration) {
    int32_t id = static_cast<int32_t>(r.Value.size());
    r.Value.push_back({std::move(name), id, registry::ChatType{std::move(chat), std::move(narration)}});
  };
  add("minecraft:chat", decoration("chat.type.text", {"sender", "content"}),
      decoration("chat.type.text.narrate", {"sender", "content"}));
  add("minecraft:emote_command", decoration("chat.type.emote", {"sender", "content"}),
      decoration("chat.type.emote", {"sender", "content"}));
  add("minecraft:msg_command_incoming", decoration("commands.message.display.incoming", {"sender", "content"}, whisper),
      decoration("chat.type.text.narrate", {"sender", "content"}));
  add("minecraft:msg_command_outgoing", decoration("commands.message.display.outgoing", {"target", "content"}, whisper),
      decoration("chat.type.text.narrate", {"sender", "content"}));
  add("minecraft:say_command", decoration("chat.type.announcement", {"sender", "content"}),
      decoration("chat.type.text.narrate", {"sender", "content"}));
  add("minecraft:team_msg_command_incoming", decoration("chat.type.team.text", {"target", "sender", "content"}),
      decoration("chat.type.text.narrate", {"sender", "content"}));
  add("minecraft:team_msg_command_outgoing", decoration("chat.type.team.sent", {"target", "sender", "content"}),
      decoration("chat.type.text.narrate", {"sender", "content"}));
  return r;
}

struct Fixture {
  registry::Registry<registry::ChatType> chatTypes = vanillaChatTypes();
  EVP_PKEY* key = EVP_RSA_gen(2048);
  sign::PublicKey publicKey;

  Fixture() {
    if (!key) fail("cannot make an RSA key");
    int n = i2d_PUBKEY(key, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    auto parsed = sign::ParseRSAPublicKey(der);
    if (!parsed) fail("our own key does not parse: " + parsed.error().text());
    publicKey.PubKey = *parsed;
    publicKey.ExpiresAt = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(4102444800000));
  }

  sign::Signature signDigest(const std::array<uint8_t, 32>& digest) const {
    sign::Signature sig;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = sig.size();
    if (!ctx || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0 ||
        EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) <= 0 || len != sig.size()) {
      fail("signing failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// One game session's chat side, fresh for every input.
struct Session {
  std::shared_ptr<bot::Client> client = bot::NewClient();
  std::unique_ptr<bot::basic::Player> player = bot::basic::NewPlayer(*client, bot::basic::DefaultSettings, {});
  bot::playerlist::PlayerList players;
  std::shared_ptr<sign::Session> chatSession = std::make_shared<sign::Session>();
  int calls = 0;
  bool lastValidated = false;
  std::unique_ptr<bot::msg::Manager> manager;

  Session() {
    player->WorldInfo.RegistryCodec.ChatType = fixture().chatTypes;
    auto plain = std::make_shared<bot::playerlist::PlayerInfo>();
    plain->GameProfile = {kPlain, "Steve", {}};
    players.PlayerInfos[kPlain] = plain;
    chatSession->SessionID = kSession;
    chatSession->PublicKey = fixture().publicKey;
    chatSession->InitValidate();
    auto withSession = std::make_shared<bot::playerlist::PlayerInfo>();
    withSession->GameProfile = {kSigned, "Alex", {}};
    withSession->ChatSession = chatSession;
    players.PlayerInfos[kSigned] = withSession;

    auto seen = [this](const chat::Message& m) {
      ++calls;
      (void)m.String();
      (void)m.ClearString();
    };
    manager = bot::msg::New(*client, *player, players,
                            {.SystemChat =
                                 [seen](const chat::Message& m, bool) {
                                   seen(m);
                                   return base::Error();
                                 },
                             .PlayerChatMessage =
                                 [this, seen](const chat::Message& m, bool validated) {
                                   seen(m);
                                   lastValidated = validated;
                                   return base::Error();
                                 },
                             .DisguisedChat =
                                 [seen](const chat::Message& m) {
                                   seen(m);
                                   return base::Error();
                                 }});
  }

  // The payload with its signature replaced by one our key made over what the
  // handler will hash; unchanged when the payload is not from the sender with
  // the session or its body does not resolve.
  std::vector<uint8_t> signedPayload(std::vector<uint8_t> payload) const {
    pk::Reader r(payload);
    pk::UUID sender;
    pk::VarInt index;
    pk::Option<sign::Signature> signature;
    if (!sender.ReadFrom(r).ok() || sender != kSigned || !index.ReadFrom(r).ok()) return payload;
    size_t prefix = payload.size() - r.Remaining();
    if (!signature.ReadFrom(r).ok()) return payload;
    size_t rest = payload.size() - r.Remaining();
    sign::PackedMessageBody packed;
    if (!packed.ReadFrom(r).ok()) return payload;
    sign::MessageBody body;
    if (!packed.Unpack(manager->SignatureCache, body).ok()) return payload;
    sign::Signature sig = fixture().signDigest(sign::MessageHash(sign::Prev{index, kSigned, kSession}, body));
    std::vector<uint8_t> out(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(prefix));
    out.push_back(1);
    out.insert(out.end(), sig.begin(), sig.end());
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(rest), payload.end());
    return out;
  }

  void checkCache() const {
    const sign::SignatureCache& cache = manager->SignatureCache;
    for (int i = 0; i < sign::kSignatureCacheSize; ++i) {
      const sign::SignaturePtr& s = cache.Get(i);
      if (s && cache.Find(*s) != i) fail("cache slot " + std::to_string(i) + " is not where its index says");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // CG_FUZZ_TRACE=1 prints each record's outcome, to see where a seed goes.
  static const bool trace = std::getenv("CG_FUZZ_TRACE") != nullptr;
  Session s;
  size_t at = 0;
  while (at < size) {
    uint8_t kind = data[at++] & 3;
    size_t len = 0;
    if (at + 2 <= size) len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at = std::min(at + 2, size);
    len = std::min(len, size - at);
    std::vector<uint8_t> payload(data + at, data + at + len);
    at += len;

    int32_t id = ClientboundPacketID::ClientboundPlayerChat;
    if (kind == 1) payload = s.signedPayload(std::move(payload));
    if (kind == 2) id = ClientboundPacketID::ClientboundDisguisedChat;
    if (kind == 3) id = ClientboundPacketID::ClientboundSystemChat;

    bool fromSigned = payload.size() >= kSigned.size() && std::equal(kSigned.begin(), kSigned.end(), payload.begin());
    int before = s.calls;
    bool wasValid = s.chatSession->Valid();
    s.lastValidated = false;
    base::Error err = s.client->Events.handlePacket(pk::Packet{id, std::move(payload)});
    if (trace) {
      std::fprintf(stderr, "kind %d: %s%s\n", kind, err.ok() ? "handled" : err.text().c_str(),
                   s.lastValidated ? " (validated)" : "");
    }
    if (s.calls != before + (err.ok() ? 1 : 0)) fail("a callback ran for a failed packet, or none for a handled one");
    if (s.lastValidated && (!fromSigned || !wasValid || !s.chatSession->Valid())) {
      fail("a message passed as validated without an unbroken session behind it");
    }
    if (wasValid && !s.chatSession->Valid() && err.ok()) fail("a refused message was passed on");
    s.checkCache();
  }
  return 0;
}
