// The chat key pair as the game's services hand it out, and the small
// encodings around it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace account {

std::string Base64(std::span<const uint8_t> bytes);
// Standard alphabet, padding optional, line breaks and blanks skipped.
base::Result<std::vector<uint8_t>> Unbase64(std::string_view text);

// The DER inside a PEM text, whatever its label says: the services put a
// PKCS#8 key under "RSA PRIVATE KEY" and an X.509 one under "RSA PUBLIC KEY".
base::Result<std::vector<uint8_t>> PemBody(std::string_view pem);

// A private key in PKCS#8 or PKCS#1 form, returned as PKCS#8 DER; a public
// key in X.509 SubjectPublicKeyInfo or PKCS#1 form, returned as X.509 DER.
// Both must be RSA, and the public key must be the private key's.
struct KeyPair {
  std::vector<uint8_t> privatePkcs8;
  std::vector<uint8_t> publicSpki;
};
base::Result<KeyPair> ReadKeyPair(std::span<const uint8_t> privateDer, std::span<const uint8_t> publicDer);

// An RFC 3339 time ("2027-01-02T03:04:05.123456Z", or with an offset) as
// milliseconds since the epoch.
base::Result<int64_t> ParseTime(std::string_view text);

}  // namespace account
