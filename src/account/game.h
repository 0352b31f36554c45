// From a Microsoft access token to the game: Xbox Live, XSTS, the game's
// login, its profile and the chat key pair's certificates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "account/endpoints.h"
#include "base/result.h"

namespace account {

struct GameToken {
  std::string token;  // the game's access token, also the session service's
  int64_t expiresAtMs = 0;
  int64_t obtainedAtMs = 0;
};

struct Profile {
  std::string id;  // 32 hexadecimal digits, as the services write it
  std::string name;
};

struct Certificates {
  std::vector<uint8_t> privatePkcs8;
  std::vector<uint8_t> publicSpki;
  std::vector<uint8_t> signatureV2;  // the key service's signature over uuid, expiry and key
  int64_t expiresAtMs = 0;
  int64_t refreshedAfterMs = 0;
};

// Xbox Live, then XSTS, then the game's login_with_xbox; nowMs stamps the
// token's expiry. Errors say what the account's owner can do.
base::Result<GameToken> LoginWithXbox(const Endpoints& e, const std::string& msaAccess, int64_t nowMs);
// A 404 means the account owns no copy of the game.
base::Result<Profile> FetchProfile(const Endpoints& e, const std::string& gameToken);
base::Result<Certificates> FetchCertificates(const Endpoints& e, const std::string& gameToken);

}  // namespace account
