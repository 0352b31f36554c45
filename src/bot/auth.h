// The encryption steps of the login: the server hash, the session-service
// call and the encryption response.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/packet/packet.h"

namespace bot {

// The public session service; tests and private servers pass their own.
inline constexpr std::string_view kDefaultSessionServer = "https://sessionserver.mojang.com";

// The login identity.
struct Auth {
  std::string Name;
  std::string UUID;  // as text, or empty
  std::string AsTk;  // access token for the session service, or empty
};

// The server hash: SHA-1 over serverID, secret and publicKey, printed as a
// signed big-endian number in lower-case hexadecimal without leading zeros.
std::string authDigest(std::string_view serverID, std::span<const uint8_t> sharedSecret,
                       std::span<const uint8_t> publicKey);

// In place, from the last byte to the first: invert and add the carry.
void twosComplement(std::span<uint8_t> p);

// Sets a libcurl handle's proxy options (a CURL*); empty: libcurl's own.
using ConfigureHTTP = std::function<void(void* curl)>;

// Joins the session on the session service at baseURL ("/session/minecraft/join").
base::Error loginAuth(std::string_view baseURL, const Auth& auth, std::string_view serverID,
                      std::span<const uint8_t> sharedSecret, std::span<const uint8_t> publicKey,
                      const ConfigureHTTP& configure = {});

// The encryption response (identifier 1): the secret and the verify token,
// each enciphered with RSA PKCS#1 v1.5 under the DER SubjectPublicKeyInfo key.
base::Result<net::packet::Packet> genEncryptionKeyResponse(std::span<const uint8_t> sharedSecret,
                                                           std::span<const uint8_t> publicKey,
                                                           std::span<const uint8_t> verifyToken);

}  // namespace bot
