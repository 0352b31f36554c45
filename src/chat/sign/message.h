// Signed chat records: message bodies with their last-seen lists, the
// acknowledgement sent with outgoing chat, the filter mask, a message's link
// in its sender's chain, and the chat session that verifies a sender's
// messages one after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chat/sign/public_key.h"
#include "chat/sign/signature.h"
#include "net/packet/bitset.h"
#include "net/packet/io.h"
#include "net/packet/types.h"

namespace chat {
struct Message;
}

namespace chat::sign {

// Milliseconds since the Unix epoch, as on the wire.
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

struct MessageBody {
  std::string PlainMsg;
  chat::sign::Timestamp Timestamp{};
  int64_t Salt = 0;
  std::vector<SignaturePtr> LastSeen;
};

struct PackedMessageBody {
  std::string PlainMsg;
  chat::sign::Timestamp Timestamp{};
  int64_t Salt = 0;
  std::vector<PackedSignature> LastSeen;

  static constexpr std::string_view kTypeName = "sign.PackedMessageBody";
  // String plain message, Long timestamp, Long salt, VarInt count, then each
  // packed signature.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  net::packet::IOResult ReadFrom(net::packet::Reader& r);

  // The body with every last-seen entry resolved against the cache (sharing
  // the cache's signatures), or UncachedSignature.
  base::Result<MessageBody> Unpack(const SignatureCache& cache) const;
  // The same into out, reusing its storage; out is unspecified on failure.
  base::Error Unpack(const SignatureCache& cache, MessageBody& out) const;
};

// The acknowledgement part of an outgoing chat packet.
struct HistoryUpdate {
  net::packet::VarInt Offset;
  net::packet::FixedBitSet Acknowledged;

  static constexpr std::string_view kTypeName = "sign.HistoryUpdate";
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

struct FilterMask {
  uint8_t Type = 0;
  net::packet::BitSet Mask;

  static constexpr std::string_view kTypeName = "sign.FilterMask";
  // VarInt type (low 8 bits kept); a BitSet follows only for type 2.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

// A message's link in its sender's chain.
struct Prev {
  int32_t Index = 0;
  net::packet::UUID Sender{};
  net::packet::UUID Session{};

  bool operator==(const Prev&) const = default;
};

// A received signed message.
struct Message {
  chat::sign::Prev Prev;
  SignaturePtr Signature;  // null when the message is unsigned
  chat::sign::MessageBody MessageBody;
  std::shared_ptr<const chat::Message> Unsigned;  // the server's display substitute, or null
  chat::sign::FilterMask FilterMask;
};

// The SHA-256 digest a sender signs for a message: version 1, sender,
// session, index (big-endian signed 32-bit), salt, timestamp in whole
// seconds, the plain text with its length, the last-seen signatures with
// their count.
std::array<uint8_t, 32> MessageHash(const Prev& prev, const MessageBody& body);

// A player's chat session.
class Session {
 public:
  net::packet::UUID SessionID{};
  chat::sign::PublicKey PublicKey;

  static constexpr std::string_view kTypeName = "sign.Session";
  static constexpr size_t kMinWireSize = 16 + 8 + 1 + 1;
  // The session id, then the public key; the chain state is not sent.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  net::packet::IOResult ReadFrom(net::packet::Reader& r);

  // Starts (or restarts) the chain: valid, no previous message.
  void InitValidate();
  // True when the message is accepted: the chain is unbroken, the signature
  // verifies over MessageHash, and the message does not go back in its
  // sender's chain. A message without a signature is refused. Once a message
  // is refused every later one is, until InitValidate.
  bool VerifyAndUpdate(const Message& m);

  bool Valid() const { return valid; }
  // The link of the last accepted message, if any.
  const std::optional<chat::sign::Prev>& LastMsg() const { return lastMsg; }

 private:
  bool valid = false;
  // The chain check needs only the last accepted message's link, so that is
  // all that is kept of it.
  std::optional<chat::sign::Prev> lastMsg;
};

}  // namespace chat::sign
