// A prepared statement on one connection, finalized when dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "base/error.h"
#include "base/result.h"

namespace utils::database {

// The connection's last error as an Error.
base::Error sqliteError(sqlite3* c);

class Stmt {
 public:
  static base::Result<Stmt> Prepare(sqlite3* c, std::string_view sql);
  Stmt(Stmt&& o) noexcept : c_(o.c_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  // Binding (1-based, as SQLite counts).
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bindNull(int i);

  // Next row: true for a row, false when done, an error otherwise.
  base::Result<bool> step();
  // Steps to the end, ignoring rows.
  base::Error exec();

  int type(int col) const { return sqlite3_column_type(s_, col); }
  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }
  std::string_view text(int col) const;

 private:
  Stmt(sqlite3* c, sqlite3_stmt* s) : c_(c), s_(s) {}
  sqlite3* c_;
  sqlite3_stmt* s_;
  base::Error bindErr_;
};

// Prepares, steps to the end and finalizes a statement without parameters.
base::Error execSQL(sqlite3* c, std::string_view sql);

}  // namespace utils::database
