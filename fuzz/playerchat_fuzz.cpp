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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/packetid/packetid.h"
#include "support/chat_session.h"

namespace {

namespace pk = net::packet;
namespace sign = chat::sign;
using data::packetid::ClientboundPacketID;

using chatsession::fail;
using chatsession::kSession;
using chatsession::kSigned;

// One game session's chat side, fresh for every input, counting the
// callbacks it sees.
struct Session {
  int calls = 0;
  bool lastValidated = false;
  chatsession::Session chat{handlers()};

  bot::msg::EventsHandler handlers() {
    auto seen = [this](const chat::Message& m) {
      ++calls;
      (void)m.String();
      (void)m.ClearString();
    };
    return {.SystemChat =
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
                }};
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
    if (!packed.Unpack(chat.manager->SignatureCache, body).ok()) return payload;
    sign::Signature sig = chatsession::Key().Sign(sign::MessageHash(sign::Prev{index, kSigned, kSession}, body));
    std::vector<uint8_t> out(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(prefix));
    out.push_back(1);
    out.insert(out.end(), sig.begin(), sig.end());
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(rest), payload.end());
    return out;
  }

  void checkCache() const {
    const sign::SignatureCache& cache = chat.manager->SignatureCache;
    bool empty = false;
    for (int i = 0; i < sign::kSignatureCacheSize; ++i) {
      const sign::SignaturePtr& s = cache.Get(i);
      if (!s) {
        empty = true;
      } else if (empty) {
        fail("cache slot " + std::to_string(i) + " follows an empty slot");
      } else if (cache.Find(*s) > i) {
        fail("cache slot " + std::to_string(i) + " is not found there");
      }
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
    bool wasValid = s.chat.chatSession->Valid();
    s.lastValidated = false;
    base::Error err = s.chat.client->Events.handlePacket(pk::Packet{id, std::move(payload)});
    if (trace) {
      std::fprintf(stderr, "kind %d: %s%s\n", kind, err.ok() ? "handled" : err.text().c_str(),
                   s.lastValidated ? " (validated)" : "");
    }
    if (s.calls != before + (err.ok() ? 1 : 0)) fail("a callback ran for a failed packet, or none for a handled one");
    if (s.lastValidated && (!fromSigned || !wasValid || !s.chat.chatSession->Valid())) {
      fail("a message passed as validated without an unbroken session behind it");
    }
    if (wasValid && !s.chat.chatSession->Valid() && err.ok()) fail("a refused message was passed on");
    s.checkCache();
  }
  return 0;
}
