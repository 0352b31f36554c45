#include "models/user.h"

#include <time.h>

#include <array>

#include <fmt/format.h>

#include "utils/database/database.h"
#include "utils/database/stmt.h"

namespace models {
namespace {

using utils::database::DB;
using utils::database::Stmt;

constexpr std::string_view kColumns = "`id`,`created_at`,`updated_at`,`deleted_at`,`tg_id`,`mc_name`,`status`";

struct Column {
  std::string_view name;
  std::string_view type;
};
constexpr std::array<Column, 7> kSchema{{
    {"id", "integer"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"deleted_at", "datetime"},
    {"tg_id", "integer"},
    {"mc_name", "text"},
    {"status", "integer"},
}};
constexpr std::string_view kIndex = "idx_users_deleted_at";

std::string createTableSQL() {
  std::string s = "CREATE TABLE `users` (";
  for (const auto& c : kSchema) s += fmt::format("`{}` {},", c.name, c.type);
  s += "PRIMARY KEY (`id`))";
  return s;
}

std::string createIndexSQL() { return fmt::format("CREATE INDEX `{}` ON `users`(`deleted_at`)", kIndex); }

Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

base::Result<Time> readTime(const Stmt& s, int col, std::string_view name) {
  switch (s.type(col)) {
    case SQLITE_NULL:
      return Time{};
    case SQLITE_INTEGER:
      return Time{std::chrono::seconds(s.int64(col))};
    case SQLITE_FLOAT:
      return Time{std::chrono::nanoseconds(static_cast<int64_t>(s.real(col) * 1e9))};
    default: {
      auto t = parseTime(s.text(col));
      if (!t) return base::Error::wrap(fmt::format("models: column {}: ", name), t.error());
      return t;
    }
  }
}

base::Result<User> readUser(const Stmt& s) {
  User u;
  u.ID = static_cast<uint64_t>(s.int64(0));
  auto c = readTime(s, 1, "created_at");
  if (!c) return c.error();
  u.CreatedAt = *c;
  auto up = readTime(s, 2, "updated_at");
  if (!up) return up.error();
  u.UpdatedAt = *up;
  if (s.type(3) != SQLITE_NULL) {
    auto d = readTime(s, 3, "deleted_at");
    if (!d) return d.error();
    u.DeletedAt = *d;
  }
  u.TGID = s.int64(4);
  u.MCName = std::string(s.text(5));
  u.Status = s.int64(6);
  return u;
}

template <class Bind>
base::Result<User> firstLive(sqlite3* c, std::string_view column, Bind bind) {
  auto s = Stmt::Prepare(c, fmt::format("SELECT {} FROM `users` WHERE `{}` = ? AND `users`.`deleted_at` IS NULL "
                                        "ORDER BY `users`.`id` LIMIT 1",
                                        kColumns, column));
  if (!s) return s.error();
  bind(*s);
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return base::Error("record not found", &kRecordNotFound);
  return readUser(*s);
}

base::Result<int64_t> count(sqlite3* c, std::string_view sql, std::string_view a, std::string_view b = {}) {
  auto s = Stmt::Prepare(c, sql);
  if (!s) return s.error();
  s->bind(1, a);
  if (!b.empty()) s->bind(2, b);
  auto row = s->step();
  if (!row) return row.error();
  return *row ? s->int64(0) : 0;
}

base::Error migrate(DB& db, sqlite3* c) {
  auto tables = count(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", User::TableName());
  if (!tables) return tables.error();
  if (*tables == 0) {
    base::Error e = utils::database::execSQL(c, db.beginStatement());
    if (!e.ok()) return e;
    e = utils::database::execSQL(c, createTableSQL());
    if (e.ok()) e = utils::database::execSQL(c, createIndexSQL());
    if (e.ok()) e = utils::database::execSQL(c, "COMMIT");
    if (!e.ok()) utils::database::execSQL(c, "ROLLBACK");
    return e;
  }
  std::vector<std::string> have;
  {
    auto s = Stmt::Prepare(c, "SELECT name FROM pragma_table_info(?)");
    if (!s) return s.error();
    s->bind(1, User::TableName());
    while (true) {
      auto row = s->step();
      if (!row) return row.error();
      if (!*row) break;
      have.emplace_back(s->text(0));
    }
  }
  for (const auto& col : kSchema) {
    bool found = false;
    for (const auto& h : have) found = found || h == col.name;
    if (found) continue;
    base::Error e = utils::database::execSQL(c, fmt::format("ALTER TABLE `users` ADD `{}` {}", col.name, col.type));
    if (!e.ok()) return e;
  }
  auto idx = count(c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                   User::TableName(), kIndex);
  if (!idx) return idx.error();
  if (*idx == 0) return utils::database::execSQL(c, createIndexSQL());
  return {};
}

int digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string formatTime(Time t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out.append(".").append(f);
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  return out;
}

base::Result<Time> parseTime(std::string_view in) {
  std::string_view s = in;
  auto bad = [&] { return base::errorf("models: cannot read time {:?}", in); };
  // The long form carries a monotonic-clock suffix "m=+0.0001" to ignore.
  if (size_t m = s.find("m="); m != std::string_view::npos) {
    s = s.substr(0, m);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  }
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  bool ok = true;
  int year = digits(s, 0, 4, ok), month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
  if (!ok || s[4] != '-' || s[7] != '-') return bad();
  size_t i = 10;
  int hour = 0, minute = 0, second = 0;
  long nanos = 0;
  long offset = 0;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return bad();
    hour = digits(s, i + 1, 2, ok);
    minute = digits(s, i + 4, 2, ok);
    if (!ok || s[i + 3] != ':') return bad();
    i += 6;
    if (i < s.size() && s[i] == ':') {
      second = digits(s, i + 1, 2, ok);
      if (!ok) return bad();
      i += 3;
      if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        size_t n = i - start;
        if (n == 0 || n > 9) return bad();
        nanos = digits(s, start, n, ok);
        for (size_t k = n; k < 9; ++k) nanos *= 10;
      }
    }
    if (i < s.size()) {
      // "+08:00" right after the time, or " +0800 CST" in the long form.
      bool longForm = s[i] == ' ';
      if (longForm) ++i;
      if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return bad();
      int sign = s[i] == '-' ? -1 : 1;
      int oh = digits(s, i + 1, 2, ok);
      size_t mpos = i + (longForm ? 3 : 4);
      if (!longForm && (i + 3 >= s.size() || s[i + 3] != ':')) return bad();
      int om = digits(s, mpos, 2, ok);
      if (!ok || oh > 23 || om > 59) return bad();
      offset = sign * (oh * 3600L + om * 60L);
      i = mpos + 2;
      if (longForm) {
        // The zone's abbreviation, ignored.
        if (i < s.size() && s[i] != ' ') return bad();
        i = s.size();
      }
      if (i != s.size()) return bad();
    }
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) - seconds(offset);
  return Time(t.time_since_epoch());
}

base::Result<User> GetUserByTGID(DB& db, int64_t tgID) {
  auto c = db.conn();
  if (!c) return c.error();
  return firstLive(c->get(), "tg_id", [&](Stmt& s) { s.bind(1, tgID); });
}

base::Result<User> GetUserByMCName(DB& db, std::string_view name) {
  auto c = db.conn();
  if (!c) return c.error();
  return firstLive(c->get(), "mc_name", [&](Stmt& s) { s.bind(1, name); });
}

namespace {

// The lookup and the insert of CreateUserIfNotExist, inside its transaction.
base::Error lookupOrInsert(sqlite3* c, int64_t tgID, User& user) {
  auto found = firstLive(c, "tg_id", [&](Stmt& s) { s.bind(1, tgID); });
  if (found) {
    user = std::move(*found);
    return {};
  }
  if (!found.error().is(kRecordNotFound)) return found.error();

  User u = user;
  u.TGID = tgID;
  u.CreatedAt = u.UpdatedAt = now();
  u.DeletedAt.reset();
  // The row goes in only while no live row holds this user or this name:
  // the statement itself keeps the rule, whatever else writes the file.
  auto s = Stmt::Prepare(c, fmt::format("INSERT INTO `users` ({}) SELECT ?,?,?,?,?,?,? WHERE NOT EXISTS "
                                        "(SELECT 1 FROM `users` WHERE `users`.`deleted_at` IS NULL "
                                        "AND (`tg_id` = ?5 OR `mc_name` = ?6))",
                                        kColumns));
  if (!s) return s.error();
  std::string created = formatTime(u.CreatedAt);
  if (u.ID == 0) {
    s->bindNull(1);
  } else {
    s->bind(1, static_cast<int64_t>(u.ID));
  }
  s->bind(2, created).bind(3, created).bindNull(4).bind(5, u.TGID).bind(6, u.MCName).bind(7, u.Status);
  if (base::Error e = s->exec(); !e.ok()) return e;
  if (sqlite3_changes(c) == 0) {
    return base::Error("models: the name " + u.MCName + " is bound by another user", &kNameTaken);
  }
  u.ID = static_cast<uint64_t>(sqlite3_last_insert_rowid(c));
  user = std::move(u);
  return {};
}

}  // namespace

base::Error CreateUserIfNotExist(DB& db, int64_t tgID, User& user) {
  auto c = db.conn();
  if (!c) return c.error();
  // One write transaction from the lookup on: a second caller for the same
  // user waits for the lock (busy timeout) and then finds this row, so there
  // is never more than one live binding per user.
  if (base::Error e = utils::database::execSQL(c->get(), "BEGIN IMMEDIATE"); !e.ok()) return e;
  User result = user;
  base::Error e = lookupOrInsert(c->get(), tgID, result);
  if (e.ok()) e = utils::database::execSQL(c->get(), "COMMIT");
  if (!e.ok()) {
    (void)utils::database::execSQL(c->get(), "ROLLBACK");
    return e;
  }
  user = std::move(result);
  return {};
}

base::Error User::Delete(DB& db, int64_t tgID) const {
  auto c = db.conn();
  if (!c) return c.error();
  auto s = Stmt::Prepare(c->get(),
                         "UPDATE `users` SET `deleted_at` = ? WHERE `users`.`id` = ? AND `tg_id` = ? "
                         "AND `users`.`deleted_at` IS NULL AND `status` IS NOT ?");
  if (!s) return s.error();
  s->bind(1, formatTime(now())).bind(2, static_cast<int64_t>(ID)).bind(3, tgID).bind(4, int64_t{StatusBanned});
  if (base::Error e = s->exec(); !e.ok()) return e;
  if (sqlite3_changes(c->get()) > 0) return {};
  // Nothing changed: say why. The refusal itself was the statement's.
  auto live = Stmt::Prepare(c->get(),
                            "SELECT `status` FROM `users` WHERE `users`.`id` = ? AND `tg_id` = ? "
                            "AND `users`.`deleted_at` IS NULL");
  if (!live) return live.error();
  live->bind(1, static_cast<int64_t>(ID)).bind(2, tgID);
  auto row = live->step();
  if (!row) return row.error();
  if (*row && live->int64(0) == StatusBanned) return base::Error("models: the binding is banned", &kBanned);
  return base::Error("record not found", &kRecordNotFound);
}

base::Error Migrate(DB& db) {
  auto c = db.conn();
  if (!c) return c.error();
  return migrate(db, c->get());
}

}  // namespace models
