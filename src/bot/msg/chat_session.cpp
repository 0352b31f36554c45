#include "bot/msg/chat_session.h"

#include <openssl/rand.h>

#include "data/packetid/packetid.h"

namespace bot::msg {

namespace pk = net::packet;

pk::Packet ChatSessionPacket(const pk::UUID& session, const ChatKey& key) {
  return pk::Marshal(data::packetid::ServerboundPacketID::ServerboundChatSessionUpdate, session,
                     pk::Long(key.expiresAtMs), pk::ByteArray(key.publicSpki), pk::ByteArray(key.signatureV2));
}

base::Result<pk::UUID> RandomSessionID() {
  pk::UUID id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return base::Error("crypto/rand: failed to read random bytes");
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

pk::IOResult ArgumentSignatures::WriteTo(pk::Builder& w) const {
  pk::IOResult total = pk::VarInt(static_cast<int32_t>(entries.size())).WriteTo(w);
  for (const Entry& e : entries) {
    pk::IOResult r = pk::String(e.name).WriteTo(w);
    total.n += r.n;
    r = e.signature.WriteTo(w);
    total.n += r.n;
  }
  return total;
}

}  // namespace bot::msg
