#include "services/mc/account.h"

#include <algorithm>
#include <memory>

#include "account/renew.h"
#include "log/log.h"
#include "services/mc/server.h"
#include "services/mc/session.h"
#include "services/utils/utils.h"
#include "utils/cron.h"

namespace services::mc {

AccountKeeper::AccountKeeper(const conf::botSettings& settings) : path_(settings.AccountFile) {
  auto e = account::FromSettings(settings);
  if (e) {
    endpoints_ = std::move(*e);
  } else {
    settingsError_ = e.error();
  }
}

base::Result<account::Account> AccountKeeper::renewLocked(account::Account a, int64_t now) {
  if (account::GameTokenDue(a, now)) {
    auto r = account::Renew(endpoints_, path_, a, now);
    if (!r) return r.error();
    a = std::move(*r);
  } else if (account::KeyDue(a, now)) {
    auto r = account::RenewKey(endpoints_, path_, a, now);
    if (!r) return r.error();
    a = std::move(*r);
  } else {
    return a;
  }
  lossTold_ = false;
  return a;
}

base::Result<std::optional<account::Account>> AccountKeeper::ForLogin() {
  std::lock_guard lock(mu_);
  auto a = account::LoadAccount(path_);
  if (!a) {
    if (a.error().is(account::kNoAccount)) {
      current_.reset();
      return std::optional<account::Account>();
    }
    return a.error();
  }
  if (!settingsError_.ok()) return settingsError_;
  auto fresh = renewLocked(std::move(*a), account::NowMillis());
  if (!fresh) return fresh.error();
  current_ = *fresh;
  return std::optional<account::Account>(std::move(*fresh));
}

base::Result<std::optional<account::Account>> AccountKeeper::RenewDue() {
  std::lock_guard lock(mu_);
  if (!current_) return std::optional<account::Account>();
  const std::vector<uint8_t> oldKey = current_->key.publicSpki;
  auto fresh = renewLocked(*current_, account::NowMillis());
  if (!fresh) return fresh.error();
  current_ = *fresh;
  if (fresh->key.publicSpki == oldKey) return std::optional<account::Account>();
  return std::optional<account::Account>(std::move(*fresh));
}

int64_t AccountKeeper::NextDueMs() const {
  std::lock_guard lock(mu_);
  if (!current_) return 0;
  const account::Account& a = *current_;
  const int64_t life = a.game.expiresAtMs - a.game.obtainedAtMs;
  const int64_t margin = life > 0 ? std::min(account::kGameTokenMarginMs, life / 4) : account::kGameTokenMarginMs;
  return std::min({a.game.expiresAtMs - margin, a.key.refreshedAfterMs, a.key.expiresAtMs});
}

bool AccountKeeper::FirstLoss() {
  std::lock_guard lock(mu_);
  return !std::exchange(lossTold_, true);
}

bot::msg::ChatKey ChatKeyOf(const account::Account& a) {
  return {a.key.privatePkcs8, a.key.publicSpki, a.key.signatureV2, a.key.expiresAtMs};
}

namespace {

// A failed renewal is tried again after this long.
constexpr int64_t kRetryMs = 30'000;
// Renewals follow the services' times, however short, but never loop.
constexpr int64_t kLeastWaitMs = 1'000;

void renewLater(Session& s, int64_t waitMs);

// On the session's lookups thread: renewing asks the account's services,
// which may take seconds, and the timers must never wait for that.
void renewNow(Session& s) {
  AccountKeeper& keeper = s.server.Account();
  auto renewed = keeper.RenewDue();
  if (!renewed) {
    logging::WithError(renewed.error()).Error("renewing the game account failed");
    if (renewed.error().is(account::kInvalidGrant) && keeper.FirstLoss()) {
      (void)s.server.Poster().SendMsg(kAccountLostLine);
    }
    renewLater(s, kRetryMs);
    return;
  }
  if (*renewed) {
    if (base::Error err = s.chat->StartChatSession(ChatKeyOf(**renewed)); !err.ok()) {
      logging::WithError(err).Error("sending the renewed chat session failed");
    } else {
      logging::Info("chat key renewed: a new chat session was sent");
    }
  }
  renewLater(s, keeper.NextDueMs() - account::NowMillis());
}

// Due on the timers, done on the lookups thread, while the session lasts.
void renewLater(Session& s, int64_t waitMs) {
  s.server.Timers().After(std::chrono::milliseconds(std::max(waitMs, kLeastWaitMs)), [weak = s.weak_from_this()] {
    std::shared_ptr<Session> due = weak.lock();
    if (!due || due->ended.load()) return;
    // A stopped session's lookups take no job: nothing is renewed for it.
    (void)due->lookups->Run([weak](::utils::database::DB&) {
      std::shared_ptr<Session> alive = weak.lock();
      if (alive && !alive->ended.load()) renewNow(*alive);
    });
  });
}

}  // namespace

void StartChatSession(const std::shared_ptr<Session>& s) {
  if (!s->chatKey) return;
  if (base::Error err = s->chat->StartChatSession(*s->chatKey); !err.ok()) {
    logging::WithError(err).Error("sending the chat session failed");
  }
  renewLater(*s, s->server.Account().NextDueMs() - account::NowMillis());
}

}  // namespace services::mc
