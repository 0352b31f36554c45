// The bot's chat session on an online-mode server: the key the game's
// services certified, announced with ServerboundChatSessionUpdate, and the
// wire forms of what the bot signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "chat/sign/signature.h"
#include "chat/sign/signer.h"
#include "net/packet/packet.h"
#include "net/packet/types.h"

namespace bot::msg {

// The account's chat key pair and the key service's signature of it.
struct ChatKey {
  std::vector<uint8_t> privatePkcs8;
  std::vector<uint8_t> publicSpki;
  std::vector<uint8_t> signatureV2;
  int64_t expiresAtMs = 0;
};

// ServerboundChatSessionUpdate: the session UUID, then the key as
// ProfilePublicKey.Data.write puts it: expiry (long, epoch milliseconds),
// the X.509 key and the key signature, each a byte array.
net::packet::Packet ChatSessionPacket(const net::packet::UUID& session, const ChatKey& key);

// A random (version 4) session UUID.
base::Result<net::packet::UUID> RandomSessionID();

// ArgumentSignatures: a VarInt count, then each argument's name (a String)
// and its 256-byte signature.
struct ArgumentSignatures {
  struct Entry {
    std::string name;
    chat::sign::Signature signature;
  };
  std::vector<Entry> entries;
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
};

}  // namespace bot::msg
