// The bot's own side of signed chat: its chat session's chain of signed
// messages, each signed with the account's private key in the game's byte
// layout (PlayerChatMessage.updateSignature: version 1, then the link, then
// the body).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chat/sign/signature.h"
#include "net/packet/types.h"

namespace chat::sign {

// The bytes a signature covers: int 1; the link (sender UUID, session UUID,
// int index: SignedMessageLink.updateSignature); the body (long salt, long
// timestamp in whole seconds, int length and the UTF-8 text, int count and
// each last-seen signature: SignedMessageBody.updateSignature).
std::vector<uint8_t> SignedBytes(const net::packet::UUID& sender, const net::packet::UUID& session, int32_t index,
                                 int64_t salt, int64_t timestampMillis, std::string_view text,
                                 std::span<const Signature> lastSeen);

class Signer {
 public:
  // The private key as PKCS#8 DER; an error when it is no RSA key.
  static base::Result<std::unique_ptr<Signer>> New(std::span<const uint8_t> privatePkcs8,
                                                   const net::packet::UUID& sender,
                                                   const net::packet::UUID& session);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Signs the next message of the chain (SHA256withRSA) and advances it:
  // every chat line and every signed command argument takes one index, as
  // SignedMessageChain.Encoder does.
  base::Result<Signature> Sign(int64_t salt, int64_t timestampMillis, std::string_view text,
                               std::span<const Signature> lastSeen);

  // Takes back the last n indexes: signatures that never left.
  void Rewind(int32_t n) { index_ -= n; }

  const net::packet::UUID& Session() const { return session_; }
  int32_t NextIndex() const { return index_; }

 private:
  Signer(void* key, const net::packet::UUID& sender, const net::packet::UUID& session)
      : key_(key), sender_(sender), session_(session) {}
  void* key_;  // EVP_PKEY
  net::packet::UUID sender_, session_;
  int32_t index_ = 0;
};

// A signed argument of a chat command: the argument's name and its text.
struct SignableArgument {
  std::string_view name;
  std::string_view text;
};

// The arguments the game signs in a command (no leading slash), as
// SignableCommand collects them from the parse: the message of tell, msg, w,
// say, me, teammsg and tm, the reason of kick, ban and ban-ip.
// SignableCommand.of collects the arguments of the parse and of each child
// context reached through a redirect to a node other than the root (tell and
// w redirect to msg); `execute ... run` redirects to the root, so nothing
// after it is collected. An argument left out (kick without a
// reason) is not collected either.
std::vector<SignableArgument> SignableArguments(std::string_view command);

}  // namespace chat::sign
