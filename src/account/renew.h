// Keeping the account's tokens and chat key fresh.
#pragma once

#include <cstdint>
#include <string>

#include "account/endpoints.h"
#include "account/file.h"
#include "account/msa.h"

namespace account {

// The game token is renewed this long before it runs out.
inline constexpr int64_t kGameTokenMarginMs = 60 * 60 * 1000;

int64_t NowMillis();

// From fresh Microsoft tokens to a whole account: the game's login, the
// profile, the chat key.
base::Result<Account> Complete(const Endpoints& e, const MsaTokens& t, int64_t nowMs);

// The refresh grant and everything after it. The rotated refresh token is
// saved at once, before the rest is asked for, so that a failure later on
// never leaves the file with a spent one; the whole account is saved at the
// end. A refused refresh carries kInvalidGrant.
base::Result<Account> Renew(const Endpoints& e, const std::string& path, const Account& old, int64_t nowMs);

// A new chat key with the current game token (renewing that first when it is
// due); saved before it is returned.
base::Result<Account> RenewKey(const Endpoints& e, const std::string& path, const Account& old, int64_t nowMs);

// The game token runs out within `margin` (a quarter of its life when that
// is shorter), or is missing.
bool GameTokenDue(const Account& a, int64_t nowMs, int64_t marginMs = kGameTokenMarginMs);
// The services ask for a new key after refreshedAfter; a missing key is due.
bool KeyDue(const Account& a, int64_t nowMs);

}  // namespace account
