/*
 * Wraps SQLite's prepare, bind, step and finalize calls so that failures come back as values.
 * Binds can be chained because the first failure is kept in the statement and returned by step(),
 * before SQLite runs anything; exec() and execSQL() build on step() and so report it too.
 */
#include "utils/database/stmt.h"

namespace utils::database {

base::Error sqliteError(sqlite3* c) {
  if (c == nullptr) return base::Error("out of memory");
  return base::Error(sqlite3_errmsg(c));
}

base::Result<Stmt> Stmt::Prepare(sqlite3* c, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return sqliteError(c);
  }
  return Stmt(c, s);
}

Stmt& Stmt::bind(int i, int64_t v) {
  if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK && bindErr_.ok()) bindErr_ = sqliteError(c_);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // statement is stepped.
  if (sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK &&
      bindErr_.ok()) {
    bindErr_ = sqliteError(c_);
  }
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  if (sqlite3_bind_null(s_, i) != SQLITE_OK && bindErr_.ok()) bindErr_ = sqliteError(c_);
  return *this;
}

base::Result<bool> Stmt::step() {
  if (!bindErr_.ok()) return bindErr_;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(c_);
}

base::Error Stmt::exec() {
  while (true) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

// The view points into SQLite's own memory and is good only until the next step or the end of the
// statement. A NULL column reads as empty.
std::string_view Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

base::Error execSQL(sqlite3* c, std::string_view sql) {
  auto s = Stmt::Prepare(c, sql);
  if (!s) return s.error();
  return s->exec();
}

}  // namespace utils::database
