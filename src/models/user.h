// The binding store: which Minecraft player name belongs to which Telegram
// user. Rows are never removed; Delete marks them. Every operation works on
// the database it is given, which its owner keeps open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace utils::database {
class DB;
}

namespace models {

// Lookups that find no live row fail with this kind (text "record not found").
inline constexpr base::Kind kRecordNotFound{"record not found"};
// CreateUserIfNotExist refuses a name that another user's live row holds.
inline constexpr base::Kind kNameTaken{"name taken"};
// Delete refuses a banned row: a ban stays with the user.
inline constexpr base::Kind kBanned{"banned"};

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum : int64_t { StatusBound = 1, StatusBanned = 2 };

struct User {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;  // empty for a live row
  int64_t TGID = 0;
  std::string MCName;
  int64_t Status = 0;

  static constexpr std::string_view TableName() { return "users"; }

  // Marks this row deleted when it is still live, its tg_id is tgID and it
  // is not banned. The statement itself refuses a banned row, so a ban set
  // after this row was read still holds. No row changed is an error: kind
  // kBanned when the live row is banned, else kRecordNotFound.
  base::Error Delete(utils::database::DB& db, int64_t tgID) const;
};

// The live row with this tg_id (smallest id first), or kRecordNotFound.
base::Result<User> GetUserByTGID(utils::database::DB& db, int64_t tgID);
// The live row with this mc_name, compared byte for byte, or kRecordNotFound.
base::Result<User> GetUserByMCName(utils::database::DB& db, std::string_view name);
// If tgID has a live row, `user` receives it and nothing is written. If
// another tg_id has a live row with user.MCName (byte for byte), nothing is
// written and the error has kind kNameTaken: a name, banned or not, belongs
// to one user at a time. Otherwise `user` (with TGID = tgID) is inserted and
// its ID and times are filled in. Lookup and insert are one write
// transaction (BEGIN IMMEDIATE), and the insert itself refuses to add a
// second live row for the user or the name, so calls at the same moment,
// from any process, leave at most one live row per user and per name.
base::Error CreateUserIfNotExist(utils::database::DB& db, int64_t tgID, User& user);

// Creates the table and its index, or adds what an older table lacks.
base::Error Migrate(utils::database::DB& db);

// The stored text form of a time: "2024-03-05 14:07:09.5+08:00" (local zone).
std::string formatTime(Time t);
// Reads every accepted stored form; forms without an offset are UTC.
base::Result<Time> parseTime(std::string_view s);

}  // namespace models
