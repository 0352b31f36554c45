// The player list under a join burst of 1,000 player-info updates, and what
// checking one signed chat message costs: the RSA-2048 verification and the
// work around it (hashing the signed data, recording signatures in the cache).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bot/playerlist/playerlist.h"
#include "chat/sign/message.h"
#include "net/packet/composite.h"

using namespace net::packet;

namespace {

struct KeyPair {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  std::vector<uint8_t> der;
  KeyPair() {
    int n = i2d_PUBKEY(key, nullptr);
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
  }
  chat::sign::SignaturePtr Sign(std::span<const uint8_t> digest) const {
    auto sig = std::make_shared<chat::sign::Signature>();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = sig->size();
    if (EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0 ||
        EVP_PKEY_sign(ctx, sig->data(), &len, digest.data(), digest.size()) <= 0 || len != sig->size()) {
      std::fprintf(stderr, "signing failed\n");
      std::abort();
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
  }
};

const KeyPair& Keys() {
  static const KeyPair k;
  return k;
}

UUID PlayerUUID(int i) {
  UUID u{};
  u[0] = 0x35;
  u[14] = static_cast<uint8_t>(i >> 8);
  u[15] = static_cast<uint8_t>(i);
  return u;
}

// One update per player, as a server announces players one by one: add
// player with a textures property, game mode, listed, latency; with a chat
// session too when withSession.
std::vector<Packet> Burst(bool withSession) {
  std::vector<Packet> out;
  const uint8_t actions = withSession ? 0x1f : 0x1d;
  for (int i = 0; i < 1000; ++i) {
    Builder b;
    b.WriteByte(actions);
    b.WriteField(VarInt(1), PlayerUUID(i), String("Player" + std::to_string(i)), VarInt(1), String("textures"),
                 String(std::string(400, 'v')), Boolean(true), String(std::string(684, 's')));
    if (withSession) {
      b.WriteField(Boolean(true), PlayerUUID(i + 5000), Long(4102444800000), ByteArray(Keys().der),
                   ByteArray(std::vector<uint8_t>(512, 7)));
    }
    b.WriteField(VarInt(0), Boolean(true), VarInt(42));
    out.push_back(std::move(b).Packet(58));
  }
  return out;
}

void BM_PlayerInfoBurst(benchmark::State& state) {
  const std::vector<Packet> burst = Burst(state.range(0) != 0);
  for (auto _ : state) {
    bot::playerlist::PlayerList pl;
    for (const Packet& p : burst) {
      base::Error e = pl.handlePlayerInfoUpdatePacket(p);
      if (!e.ok()) {
        state.SkipWithError(e.text().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(pl.PlayerInfos.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst.size()));
}
BENCHMARK(BM_PlayerInfoBurst)->ArgName("session")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same burst again on a list that already holds every player: updates in
// place.
void BM_PlayerInfoUpdateInPlace(benchmark::State& state) {
  const std::vector<Packet> burst = Burst(false);
  bot::playerlist::PlayerList pl;
  for (const Packet& p : burst) (void)pl.handlePlayerInfoUpdatePacket(p);
  for (auto _ : state) {
    for (const Packet& p : burst) benchmark::DoNotOptimize(pl.handlePlayerInfoUpdatePacket(p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst.size()));
}
BENCHMARK(BM_PlayerInfoUpdateInPlace)->Unit(benchmark::kMicrosecond);

// A signed message with 20 last-seen signatures, as the game client sends.
struct SignedMessage {
  chat::sign::Session session;
  chat::sign::Message msg;
  SignedMessage() {
    auto key = chat::sign::ParseRSAPublicKey(Keys().der);
    session.PublicKey.PubKey = *key;
    session.SessionID = PlayerUUID(7);
    msg.Prev = {3, PlayerUUID(1), session.SessionID};
    msg.MessageBody.PlainMsg = "hello, is anyone mining near spawn tonight?";
    msg.MessageBody.Salt = 0x1234567890;
    msg.MessageBody.Timestamp = chat::sign::Timestamp(std::chrono::milliseconds(1700000000123));
    for (int i = 0; i < 20; ++i) {
      auto s = std::make_shared<chat::sign::Signature>();
      for (size_t j = 0; j < s->size(); ++j) (*s)[j] = static_cast<uint8_t>(i * 7 + j * 13);
      msg.MessageBody.LastSeen.push_back(s);
    }
    msg.Signature = Keys().Sign(chat::sign::MessageHash(msg.Prev, msg.MessageBody));
  }
};

void BM_VerifyAndUpdate(benchmark::State& state) {
  SignedMessage m;
  for (auto _ : state) {
    m.session.InitValidate();
    if (!m.session.VerifyAndUpdate(m.msg)) {
      state.SkipWithError("refused");
      return;
    }
  }
}
BENCHMARK(BM_VerifyAndUpdate)->Unit(benchmark::kMicrosecond);

void BM_MessageHash(benchmark::State& state) {
  SignedMessage m;
  for (auto _ : state) benchmark::DoNotOptimize(chat::sign::MessageHash(m.msg.Prev, m.msg.MessageBody));
}
BENCHMARK(BM_MessageHash);

// Recording a message with 20 last-seen entries into a full cache: the
// cache shifts all 128 slots.
void BM_PopOrInsertFullCache(benchmark::State& state) {
  std::vector<chat::sign::SignaturePtr> pool;
  for (int i = 0; i < 4096; ++i) {
    auto s = std::make_shared<chat::sign::Signature>();
    for (size_t j = 0; j < s->size(); ++j) (*s)[j] = static_cast<uint8_t>(i * 31 + j * 7 + (i >> 8));
    (*s)[0] = static_cast<uint8_t>(i);
    (*s)[1] = static_cast<uint8_t>(i >> 8);
    pool.push_back(s);
  }
  chat::sign::SignatureCache cache = chat::sign::NewSignatureCache();
  std::vector<chat::sign::SignaturePtr> lastSeen(20);
  size_t next = 0;
  for (int i = 0; i < 10; ++i) {
    for (auto& s : lastSeen) s = pool[next++ % pool.size()];
    cache.PopOrInsert(pool[next++ % pool.size()], lastSeen);
  }
  for (auto _ : state) {
    // Half of the last-seen entries are already cached (recent messages),
    // half are new.
    for (size_t i = 0; i < lastSeen.size(); ++i) {
      lastSeen[i] = i % 2 ? pool[(next - 30 + i) % pool.size()] : pool[next++ % pool.size()];
    }
    cache.PopOrInsert(pool[next++ % pool.size()], lastSeen);
  }
}
BENCHMARK(BM_PopOrInsertFullCache);

// Unpacking a received body whose 20 last-seen entries refer to cache slots.
void BM_UnpackBody(benchmark::State& state) {
  chat::sign::SignatureCache cache = chat::sign::NewSignatureCache();
  std::vector<chat::sign::SignaturePtr> sigs;
  for (int i = 0; i < 40; ++i) {
    auto s = std::make_shared<chat::sign::Signature>();
    (*s)[0] = static_cast<uint8_t>(i);
    sigs.push_back(s);
  }
  cache.PopOrInsert(nullptr, sigs);
  chat::sign::PackedMessageBody packed;
  packed.PlainMsg = "hello";
  for (int i = 0; i < 20; ++i) packed.LastSeen.push_back({i, nullptr});
  chat::sign::MessageBody body;
  for (auto _ : state) benchmark::DoNotOptimize(packed.Unpack(cache, body));
}
BENCHMARK(BM_UnpackBody);

}  // namespace
BENCHMARK_MAIN();
