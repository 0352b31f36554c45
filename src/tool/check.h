// craftgram-tool check: the pieces of the setup check. Each check appends its
// lines to a Report; the command prints them and the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/settings.h"

namespace tool::check {

enum class Status { Ok, Warn, Fail, Skip };

struct Line {
  Status status = Status::Ok;
  std::string name;   // "token", "group", ...
  std::string found;  // what the check found
  std::string fix;    // warn and FAIL: one sentence that mends it
};

// What the checks learnt, for the summary.
struct Facts {
  std::optional<std::string> groupTitle, groupType;
  std::optional<int64_t> bindings;
  std::optional<int> permissionLevel;  // set when the login got that far
  bool loginTried = false;
  // The lock file a running service holds on the database (see
  // utils/database/lock.h); unset when none does or it cannot be told.
  std::optional<std::string> serviceLock;
};

struct Report {
  std::vector<Line> lines;
  Facts facts;

  void ok(std::string name, std::string found) { add(Status::Ok, std::move(name), std::move(found), {}); }
  void warn(std::string name, std::string found, std::string fix) {
    add(Status::Warn, std::move(name), std::move(found), std::move(fix));
  }
  void fail(std::string name, std::string found, std::string fix) {
    add(Status::Fail, std::move(name), std::move(found), std::move(fix));
  }
  void skip(std::string name, std::string why) { add(Status::Skip, std::move(name), std::move(why), {}); }
  void add(Status s, std::string name, std::string found, std::string fix) {
    lines.push_back({s, std::move(name), std::move(found), std::move(fix)});
  }
  bool failed(const std::string& name) const {
    for (const Line& l : lines) {
      if (l.name == name && l.status == Status::Fail) return true;
    }
    return false;
  }
};

// The permission level from which the bot may kick (vanilla's "kick" needs 3).
inline constexpr int kKickLevel = 3;

// Which settings the later checks can use.
struct Usable {
  bool telegram = false;  // HTTP_PROXY and BOT_TOKEN
  bool group = false;     // GROUP_ID
  bool game = false;      // MC_SERVER and MC_BOT_NAME
  bool database = false;  // DB_PATH
};

// Reads the settings as the service does (.env, then the environment) and
// checks each one.
Usable Settings(conf::botSettings& s, Report& r);
// Opens DB_PATH, brings the table up to date, makes a write and rolls it
// back, counts the live bindings; notes a service that holds the database's
// lock.
void Database(const conf::botSettings& s, Report& r);
// getMe through the proxy, then the group.
void Telegram(const conf::botSettings& s, bool groupUsable, Report& r);
// The account file (MC_ACCOUNT_FILE), read only: who is signed in and until
// when the tokens hold.
struct AccountFacts {
  std::optional<std::string> name;   // the account's profile name, when it is usable
  std::vector<std::string> secrets;  // what the output must never show
};
AccountFacts Account(const conf::botSettings& s, Report& r);
// The status ping, then (unless noLogin, or a service runs: `serviceLock`
// names the lock it holds) one login. With an account, an online-mode server
// is what the bot can join; without one it is a failure.
void Game(const conf::botSettings& s, bool noLogin, const std::optional<std::string>& serviceLock,
          const AccountFacts& account, Report& r);

// Text a peer sent, made safe for one terminal line: control characters
// become blanks, and it is cut after `max` bytes (at a character boundary).
std::string OneLine(std::string_view text, size_t max = 200);

}  // namespace tool::check
