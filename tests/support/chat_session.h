// A game session's chat side without a server, for the benchmark and the
// fuzz target that drive the chat manager's handlers directly: a registry
// with the seven chat types of a 1.20.1 server, a listed sender without a
// chat session ("Steve") and one whose session key is ours ("Alex").
// Failures abort: there is no test framework around the callers.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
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
#include "net/packet/packet.h"

namespace chatsession {

namespace pk = net::packet;
namespace sign = chat::sign;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

inline pk::UUID makeUUID(uint8_t first) {
  pk::UUID u{};
  u[0] = first;
  u[15] = 1;
  return u;
}

// Senders: 01 00..00 01 has no chat session, 02 00..00 01 has one, whose
// session id is 03 00..00 01.
inline const pk::UUID kPlain = makeUUID(1);
inline const pk::UUID kSigned = makeUUID(2);
inline const pk::UUID kSession = makeUUID(3);

inline registry::Registry<registry::ChatType> VanillaChatTypes() {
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

// An RSA-2048 chat session key made here, signing as a 1.20.1 client does.
struct SigningKey {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  sign::PublicKey publicKey;

  SigningKey() {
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

  sign::Signature Sign(const std::array<uint8_t, 32>& digest) const {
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

// Made once: generating the key takes far longer than anything it signs.
inline const SigningKey& Key() {
  static const SigningKey k;
  return k;
}

// The client, player, player list and chat manager of one session, with the
// two senders listed and the given callbacks.
struct Session {
  std::shared_ptr<bot::Client> client = bot::NewClient();
  std::unique_ptr<bot::basic::Player> player = bot::basic::NewPlayer(*client, bot::basic::DefaultSettings, {});
  bot::playerlist::PlayerList players;
  std::shared_ptr<sign::Session> chatSession = std::make_shared<sign::Session>();
  std::unique_ptr<bot::msg::Manager> manager;

  explicit Session(bot::msg::EventsHandler events) {
    static const registry::Registry<registry::ChatType> chatTypes = VanillaChatTypes();
    player->WorldInfo.RegistryCodec.ChatType = chatTypes;
    auto plain = std::make_shared<bot::playerlist::PlayerInfo>();
    plain->GameProfile = {kPlain, "Steve", {}};
    players.PlayerInfos[kPlain] = plain;
    chatSession->SessionID = kSession;
    chatSession->PublicKey = Key().publicKey;
    chatSession->InitValidate();
    auto withSession = std::make_shared<bot::playerlist::PlayerInfo>();
    withSession->GameProfile = {kSigned, "Alex", {}};
    withSession->ChatSession = chatSession;
    players.PlayerInfos[kSigned] = withSession;
    manager = bot::msg::New(*client, *player, players, std::move(events));
  }
};

}  // namespace chatsession
