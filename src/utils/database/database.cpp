#include "utils/database/database.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "text/percent.h"
#include "text/quote.h"
#include "utils/database/stmt.h"

namespace utils::database {
namespace {

// Query-string decoding: %XX escapes and '+' for a blank.
base::Result<std::string> unescape(std::string_view s) { return text::PercentDecode(s, {.plusIsBlank = true}); }

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a plain char must pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<DSN> parseDSN(std::string_view name) {
  DSN d;
  size_t q = name.find('?');
  bool uri = name.substr(0, 5) == "file:";
  // A "file:" name keeps its query because SQLite reads parameters such as mode from the URI
  // itself. Any other name is cut at the '?': "bind.db?_pragma=foreign_keys(1)" opens "bind.db".
  d.file = std::string(uri ? name : name.substr(0, q));
  if (q == std::string_view::npos) return d;

  std::vector<std::string> vfs;
  std::optional<std::string> timeFormat, txlock;
  std::string_view query = name.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key) return key.error();
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    if (*key == "vfs") {
      vfs.push_back(*value);
    } else if (*key == "_pragma") {
      d.pragmas.push_back(*value);
    } else if (*key == "_time_format") {
      if (!timeFormat) timeFormat = *value;
    } else if (*key == "_txlock") {
      if (!txlock) txlock = *value;
    }
  }
  if (!vfs.empty()) {
    if (std::any_of(vfs.begin(), vfs.end(), [&](const std::string& v) { return v != vfs[0]; })) {
      return base::errorf("conflicting vfs query parameters: [{}]", fmt::join(vfs, " "));
    }
    d.vfs = vfs[0];
  }
  if (timeFormat) {
    if (*timeFormat != "sqlite") return base::Error("unknown _time_format " + text::Quote(*timeFormat));
  } else if (txlock) {
    std::string l = lower(*txlock);
    if (l != "deferred" && l != "immediate" && l != "exclusive") {
      return base::Error("unknown _txlock " + text::Quote(*txlock));
    }
    d.txlock = l;
  }
  return d;
}

Conn::~Conn() {
  // A moved-from Conn holds null, so each connection goes back once.
  if (c_ != nullptr) db_->put(c_);
}

base::Result<std::shared_ptr<DB>> DB::Open(std::string_view dsn) {
  auto d = parseDSN(dsn);
  if (!d) return d.error();
  // Only the name has been parsed at this point; the database file is first touched by conn(). The
  // private constructor rules out std::make_shared.
  return std::shared_ptr<DB>(new DB(std::move(*d)));
}

DB::~DB() {
  for (sqlite3* c : idle_) sqlite3_close(c);
}

base::Result<sqlite3*> DB::openConn() {
  sqlite3* c = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(dsn_.file.c_str(), &c, flags, dsn_.vfs.empty() ? nullptr : dsn_.vfs.c_str());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, so
    // the error is copied out first. If the handle is null, sqliteError() reports lack of memory
    // and sqlite3_close() does nothing.
    base::Error e = sqliteError(c);
    sqlite3_close(c);
    return e;
  }
  base::Error e = execSQL(c, "pragma BUSY_TIMEOUT(5000)");
  for (size_t i = 0; e.ok() && i < dsn_.pragmas.size(); ++i) e = execSQL(c, "pragma " + dsn_.pragmas[i]);
  if (!e.ok()) {
    sqlite3_close(c);
    return e;
  }
  return c;
}

base::Result<Conn> DB::conn() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("sql: database is closed");
    if (!idle_.empty()) {
      sqlite3* c = idle_.back();
      idle_.pop_back();
      // Moving the temporary into the result empties it, so its destructor does not call put(),
      // which would lock mu_ a second time.
      return Conn(shared_from_this(), c);
    }
  }
  // Opening happens without the mutex, so a slow open does not hold up others taking or returning
  // connections. If Close() runs in between, put() closes this connection when it comes back.
  auto c = openConn();
  if (!c) return c.error();
  return Conn(shared_from_this(), *c);
}

void DB::put(sqlite3* c) {
  {
    std::lock_guard lock(mu_);
    // Keep a few idle connections; more only cost file handles.
    if (!closed_ && idle_.size() < 4) {
      idle_.push_back(c);
      return;
    }
  }
  sqlite3_close(c);
}

base::Error DB::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taking the list out under the mutex lets the closing happen outside it.
    idle.swap(idle_);
  }
  base::Error first;
  for (sqlite3* c : idle) {
    if (sqlite3_close(c) != SQLITE_OK && first.ok()) {
      first = sqliteError(c);
      sqlite3_close_v2(c);
    }
  }
  return first;
}

std::string DB::beginStatement() const {
  std::string s = "BEGIN " + dsn_.txlock;
  // Index 6 is the first character after "BEGIN ", so "BEGIN immediate" becomes "BEGIN IMMEDIATE".
  for (size_t i = 6; i < s.size(); ++i) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  return s;
}

base::Result<std::shared_ptr<DB>> OpenStore(std::string_view path) {
  if (path.empty()) return base::Error("DB_PATH is not set");
  auto db = DB::Open(path);
  if (!db) return db.error();
  if (auto c = (*db)->conn(); !c) return c.error();
  return db;
}

void CloseDB(const std::shared_ptr<DB>& db) {
  if (!db) return;
  base::Error e = db->Close();
  if (!e.ok()) logging::WithError(e).Error("Close DB error");
}

}  // namespace utils::database
