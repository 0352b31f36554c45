// A player chat packet handled end to end inside the client's dispatch
// (decode, unpack, sender and chat-type look-ups, verification, decoration,
// callback), unsigned and signed, and the parts of the signed case measured
// one by one beside the RSA-2048 verification that should dominate it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chat/sign/message.h"
#include "data/packetid/packetid.h"
#include "net/packet/packet.h"
#include "support/chat_session.h"

namespace {

namespace pk = net::packet;
namespace sign = chat::sign;
using data::packetid::ClientboundPacketID;

using chatsession::fail;
using chatsession::kPlain;
using chatsession::kSession;
using chatsession::kSigned;

sign::SignaturePtr filler(uint8_t fill) {
  auto s = std::make_shared<sign::Signature>();
  for (size_t i = 0; i < s->size(); ++i) s->at(i) = static_cast<uint8_t>(fill * 31 + i);
  return s;
}

// A chat session whose callback keeps the decorated message from being
// optimised away.
struct Session : chatsession::Session {
  Session()
      : chatsession::Session({.SystemChat = nullptr,
                              .PlayerChatMessage =
                                  [](const chat::Message& m, bool validated) {
                                    benchmark::DoNotOptimize(&m);
                                    benchmark::DoNotOptimize(validated);
                                    return base::Error();
                                  },
                              .DisguisedChat = nullptr}) {}
};

constexpr int64_t kTimestamp = 1765000000123;
constexpr int64_t kSalt = 0x1234567890abcdefLL;
const std::string kText = "hello everyone, the server restarts in five minutes";

// A player chat payload as the server sends it: an optional signature, the
// body with the given last-seen entries in full, no unsigned content, no
// filter, the ordinary chat type with a styled sender name.
pk::Packet playerChat(const pk::UUID& sender, const sign::SignaturePtr& signature,
                      const std::vector<sign::SignaturePtr>& lastSeen) {
  pk::Builder b;
  b.WriteField(sender, pk::VarInt(0), pk::Boolean(signature != nullptr));
  if (signature) b.WriteField(*signature);
  sign::PackedMessageBody body;
  body.PlainMsg = kText;
  body.Timestamp = sign::Timestamp(std::chrono::milliseconds(kTimestamp));
  body.Salt = kSalt;
  for (const auto& s : lastSeen) body.LastSeen.push_back({-1, s});
  b.WriteField(body, pk::Boolean(false), pk::VarInt(0), pk::VarInt(0),
               pk::String(R"({"insertion":"Alex","clickEvent":{"action":"suggest_command","value":"/tell Alex "},)"
                          R"("text":"Alex"})"),
               pk::Boolean(false));
  return std::move(b).Packet(ClientboundPacketID::ClientboundPlayerChat);
}

sign::MessageBody bodyOf(const std::vector<sign::SignaturePtr>& lastSeen) {
  sign::MessageBody body;
  body.PlainMsg = kText;
  body.Timestamp = sign::Timestamp(std::chrono::milliseconds(kTimestamp));
  body.Salt = kSalt;
  body.LastSeen = lastSeen;
  return body;
}

// The signed case: a message that has seen three others, signed by the
// sender's session key.
struct Signed {
  std::vector<sign::SignaturePtr> lastSeen{filler(1), filler(2), filler(3)};
  sign::Prev prev{0, kSigned, kSession};
  std::array<uint8_t, 32> digest = sign::MessageHash(prev, bodyOf(lastSeen));
  sign::SignaturePtr signature = std::make_shared<sign::Signature>(chatsession::Key().Sign(digest));
  pk::Packet packet = playerChat(kSigned, signature, lastSeen);
};

void BM_PlayerChatUnsigned(benchmark::State& state) {
  Session s;
  pk::Packet p = playerChat(kPlain, nullptr, {});
  for (auto _ : state) {
    base::Error err = s.client->Events.handlePacket(p);
    if (!err.ok()) fail(err.text());
  }
}
BENCHMARK(BM_PlayerChatUnsigned);

void BM_PlayerChatSigned(benchmark::State& state) {
  Session s;
  Signed m;
  for (auto _ : state) {
    // The same message again is accepted: its index does not go back.
    base::Error err = s.client->Events.handlePacket(m.packet);
    if (!err.ok()) fail(err.text());
  }
}
BENCHMARK(BM_PlayerChatSigned);

// The parts of the signed case.

void BM_SignedPart_RSAVerify(benchmark::State& state) {
  Signed m;
  for (auto _ : state) {
    base::Error err = chatsession::Key().publicKey.VerifyMessage(m.digest, *m.signature);
    if (!err.ok()) fail(err.text());
  }
}
BENCHMARK(BM_SignedPart_RSAVerify);

void BM_SignedPart_Decode(benchmark::State& state) {
  Signed m;
  for (auto _ : state) {
    pk::UUID sender;
    pk::VarInt index;
    pk::Option<sign::Signature> signature;
    sign::PackedMessageBody packed;
    pk::Option<chat::Message> unsignedContent;
    sign::FilterMask mask;
    chat::Type chatType;
    base::Error err = m.packet.Scan(sender, index, signature, packed, unsignedContent, mask, chatType);
    if (!err.ok()) fail(err.text());
    benchmark::DoNotOptimize(&chatType);
  }
}
BENCHMARK(BM_SignedPart_Decode);

void BM_SignedPart_Hash(benchmark::State& state) {
  Signed m;
  sign::MessageBody body = bodyOf(m.lastSeen);
  for (auto _ : state) benchmark::DoNotOptimize(sign::MessageHash(m.prev, body));
}
BENCHMARK(BM_SignedPart_Hash);

void BM_SignedPart_PopOrInsert(benchmark::State& state) {
  Signed m;
  sign::SignatureCache cache = sign::NewSignatureCache();
  for (auto _ : state) cache.PopOrInsert(m.signature, m.lastSeen);
}
BENCHMARK(BM_SignedPart_PopOrInsert);

void BM_SignedPart_Decorate(benchmark::State& state) {
  Signed m;
  auto types = chatsession::VanillaChatTypes();
  chat::Type t;
  t.SenderName = chat::Message("Alex");
  chat::Message content(kText);
  for (auto _ : state) benchmark::DoNotOptimize(t.Decorate(content, types.FindByID(0)->Chat));
}
BENCHMARK(BM_SignedPart_Decorate);

}  // namespace

BENCHMARK_MAIN();
