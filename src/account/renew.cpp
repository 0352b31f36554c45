#include "account/renew.h"

#include <algorithm>
#include <chrono>

namespace account {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<Account> Complete(const Endpoints& e, const MsaTokens& t, int64_t nowMs) {
  auto game = LoginWithXbox(e, t.access, nowMs);
  if (!game) return game.error();
  auto profile = FetchProfile(e, game->token);
  if (!profile) return profile.error();
  auto key = FetchCertificates(e, game->token);
  if (!key) return key.error();
  return Account{t.refresh, std::move(*game), std::move(*profile), std::move(*key)};
}

base::Result<Account> Renew(const Endpoints& e, const std::string& path, const Account& old, int64_t nowMs) {
  auto tokens = RefreshGrant(e, old.refreshToken);
  if (!tokens) return tokens.error();
  Account rotated = old;
  rotated.refreshToken = tokens->refresh;
  if (base::Error err = SaveAccount(path, rotated); !err.ok()) return err;
  auto fresh = Complete(e, *tokens, nowMs);
  if (!fresh) return fresh.error();
  if (base::Error err = SaveAccount(path, *fresh); !err.ok()) return err;
  return fresh;
}

base::Result<Account> RenewKey(const Endpoints& e, const std::string& path, const Account& old, int64_t nowMs) {
  if (GameTokenDue(old, nowMs)) return Renew(e, path, old, nowMs);
  auto key = FetchCertificates(e, old.game.token);
  if (!key) return key.error();
  Account a = old;
  a.key = std::move(*key);
  if (base::Error err = SaveAccount(path, a); !err.ok()) return err;
  return a;
}

bool GameTokenDue(const Account& a, int64_t nowMs, int64_t marginMs) {
  if (a.game.token.empty()) return true;
  // A short-lived token is renewed once three quarters of its life are gone.
  const int64_t life = a.game.expiresAtMs - a.game.obtainedAtMs;
  if (life > 0) marginMs = std::min(marginMs, life / 4);
  return a.game.expiresAtMs - nowMs <= marginMs;
}

bool KeyDue(const Account& a, int64_t nowMs) {
  return a.key.privatePkcs8.empty() || nowMs >= a.key.refreshedAfterMs || nowMs >= a.key.expiresAtMs;
}

}  // namespace account
