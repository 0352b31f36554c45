// A player's chat-session public key and the checks made with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/packet/io.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace chat::sign {

// An RSA public key held by OpenSSL; shared, never changed after parsing.
using RSAKey = std::shared_ptr<EVP_PKEY>;

// Parses a DER X.509 SubjectPublicKeyInfo. A key of another algorithm fails
// with "expect RSA public key"; malformed DER with OpenSSL's reason.
base::Result<RSAKey> ParseRSAPublicKey(std::span<const uint8_t> der);
// The DER SubjectPublicKeyInfo of a key.
base::Result<std::vector<uint8_t>> MarshalPublicKey(const RSAKey& key);

// The built-in key of the game maker's key service (DER SubjectPublicKeyInfo).
std::span<const uint8_t> SessionServiceKeyDER();
// That key, parsed on first use; a key that does not parse aborts the process.
const RSAKey& SessionServiceKey();

// RSA PKCS #1 v1.5 verification of a SHA-256 digest; an empty error on success.
base::Error VerifyRSASHA256(const RSAKey& key, std::span<const uint8_t> hash,
                            std::span<const uint8_t> signature);

// True when signature is the key service's signature of the DER key
// profilePubKey.
bool VerifySignature(std::span<const uint8_t> profilePubKey, std::span<const uint8_t> signature);
// The same check against any verifying key.
bool VerifySignatureWith(const RSAKey& service, std::span<const uint8_t> profilePubKey,
                         std::span<const uint8_t> signature);
// The text whose SHA-256 digest the key service signs for a DER key.
std::string KeySignatureText(std::span<const uint8_t> der);

struct PublicKey {
  // Milliseconds since the Unix epoch, as on the wire.
  std::chrono::sys_time<std::chrono::milliseconds> ExpiresAt{};
  RSAKey PubKey;
  std::vector<uint8_t> Signature;

  // True when the key has not expired and the key service signed it.
  bool Verify() const;
  // RSA PKCS #1 v1.5 verification of a SHA-256 digest with PubKey.
  base::Error VerifyMessage(std::span<const uint8_t> hash, std::span<const uint8_t> signature) const;

  static constexpr std::string_view kTypeName = "user.PublicKey";
  // Long expiry, ByteArray DER key, ByteArray key signature. Writing fails,
  // writing nothing, when the key cannot be encoded.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

}  // namespace chat::sign
