// The SQLite handle of the binding store: a small pool of connections to
// one database, opened once by whoever owns the store and passed to its users.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/error.h"
#include "base/result.h"

namespace utils::database {

// The data source name, taken apart.
struct DSN {
  std::string file;                  // what sqlite3_open_v2 gets
  std::string vfs;                   // empty: the default
  std::vector<std::string> pragmas;  // each run as "pragma " + value
  std::string txlock = "deferred";   // how BEGIN starts a transaction
};

// "bind.db?_pragma=journal_mode(WAL)", "file:bind.db?mode=rwc", ...
base::Result<DSN> parseDSN(std::string_view name);

class DB;

// One connection taken from a DB; goes back to the DB when dropped.
class Conn {
 public:
  Conn(Conn&& o) noexcept : db_(std::move(o.db_)), c_(o.c_) { o.c_ = nullptr; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  sqlite3* get() const { return c_; }

 private:
  friend class DB;
  Conn(std::shared_ptr<DB> db, sqlite3* c) : db_(std::move(db)), c_(c) {}
  std::shared_ptr<DB> db_;
  sqlite3* c_;
};

// A small pool of connections to one database. Every new connection runs
// "pragma BUSY_TIMEOUT(5000)" and then the DSN's pragmas.
class DB : public std::enable_shared_from_this<DB> {
 public:
  static base::Result<std::shared_ptr<DB>> Open(std::string_view dsn);
  ~DB();

  // An idle connection, or a new one.
  base::Result<Conn> conn();
  // Closes every idle connection (and each busy one when it comes back); the
  // error of the first that fails.
  base::Error Close();
  const DSN& dsn() const { return dsn_; }
  // "BEGIN DEFERRED" etc.
  std::string beginStatement() const;

 private:
  friend class Conn;
  explicit DB(DSN d) : dsn_(std::move(d)) {}
  base::Result<sqlite3*> openConn();
  void put(sqlite3* c);

  DSN dsn_;
  std::mutex mu_;
  std::vector<sqlite3*> idle_;
  bool closed_ = false;
};

// Opens the binding store at `path` (DB_PATH) and one connection on it, so
// that an unusable database is reported here rather than at the first query;
// a file that does not exist yet is created. The caller owns the handle. An
// empty path is refused ("DB_PATH is not set"): SQLite would open a
// temporary database that vanishes at exit.
base::Result<std::shared_ptr<DB>> OpenStore(std::string_view path);
// Closes a handle; a failure is written to the structured log ("Close DB error").
void CloseDB(const std::shared_ptr<DB>& db);

}  // namespace utils::database
