// craftgram-tool check: the account file of an online-mode server.
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "account/file.h"
#include "account/renew.h"
#include "tool/check.h"

namespace tool::check {

namespace {

std::string when(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string dashed(const std::string& id) {
  if (id.size() != 32) return id;
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

}  // namespace

AccountFacts Account(const conf::botSettings& s, Report& r) {
  AccountFacts facts;
  auto a = account::LoadAccount(s.AccountFile);
  if (!a) {
    if (a.error().is(account::kNoAccount)) {
      r.skip("account", fmt::format("no account file {}: the bot logs in with its offline identity", s.AccountFile));
    } else {
      r.fail("account", OneLine(a.error().text(), 300),
             "Run `craftgram-tool login` to sign the bot's Microsoft account in again.");
    }
    return facts;
  }
  facts.name = a->profile.name;
  facts.secrets = {a->refreshToken, a->game.token};
  const int64_t now = account::NowMillis();
  const std::string game = a->game.expiresAtMs > now
                               ? "game token until " + when(a->game.expiresAtMs)
                               : "game token expired (renewed at the next login)";
  const std::string key = a->key.privatePkcs8.empty()   ? "no chat key (fetched at the next login)"
                          : a->key.expiresAtMs > now ? "chat key until " + when(a->key.expiresAtMs)
                                                     : "chat key expired (renewed at the next login)";
  r.ok("account", fmt::format("{}: signed in as {} ({}); {}, {}", s.AccountFile, OneLine(a->profile.name, 40),
                              dashed(a->profile.id), game, key));
  if (!s.MCBotName.empty() && s.MCBotName != a->profile.name) {
    r.warn("account", fmt::format("MC_BOT_NAME is {}, but the bot plays as the account's {}", OneLine(s.MCBotName, 40),
                                  OneLine(a->profile.name, 40)),
           fmt::format("Set MC_BOT_NAME={} so that the logs and the checks name the bot as it is.", a->profile.name));
  }
  return facts;
}

}  // namespace tool::check
