// The account file (MC_ACCOUNT_FILE): the refresh token, the cached game
// token and chat key with their times, and the profile they belong to. It
// holds secrets in plain text: its mode 0600 is their protection, so it is
// only ever written whole, with that mode, and swapped in by a rename.
#pragma once

#include <string>

#include "account/game.h"
#include "base/error.h"
#include "base/result.h"

namespace account {

struct Account {
  std::string refreshToken;
  GameToken game;
  Profile profile;
  Certificates key;
};

// There is no account file at that path.
inline constexpr base::Kind kNoAccount{"no account file"};

base::Result<Account> LoadAccount(const std::string& path);
// Writes a temporary file beside path (0600), fsyncs it, renames it over
// path and fsyncs the directory.
base::Error SaveAccount(const std::string& path, const Account& a);

}  // namespace account
