// The database check: DB_PATH opens as the service opens it, the
// table is created or brought up to date as at start-up, a write is made and
// rolled back, and the live bindings are counted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "models/user.h"
#include "tool/check.h"
#include "utils/database/database.h"
#include "utils/database/lock.h"
#include "utils/database/stmt.h"

namespace tool::check {
namespace {

namespace db = utils::database;

constexpr const char* kFix =
    "Make the directory of DB_PATH writable for the service's user (chown it to that user), or set DB_PATH to a "
    "file in a writable directory.";

// Why a file cannot be made in the database's directory, found by making
// one; empty when it can (or when the name is not a plain file path).
std::string directoryProblem(const std::string& dsnFile) {
  if (dsnFile.empty() || dsnFile.rfind("file:", 0) == 0 || dsnFile == ":memory:") return {};
  std::filesystem::path dir = std::filesystem::path(dsnFile).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fmt::format(" (directory {} does not exist)", dir.string());
  const std::string probe = (dir / fmt::format(".craftgram-check-{}", getpid())).string();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format(" (cannot create files in {}: {})", dir.string(), std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

base::Result<int64_t> countOf(sqlite3* c, const char* sql) {
  auto s = db::Stmt::Prepare(c, sql);
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  return *row ? s->int64(0) : 0;
}

// A row inserted and rolled back: the write path (journal or WAL included)
// works, and nothing is left behind.
base::Error writeAndRollBack(sqlite3* c) {
  if (base::Error e = db::execSQL(c, "BEGIN IMMEDIATE"); !e.ok()) return e;
  base::Error e = db::execSQL(c, "INSERT INTO `users` (`tg_id`,`mc_name`,`status`) VALUES (0,'craftgram-check',0)");
  base::Error rb = db::execSQL(c, "ROLLBACK");
  return e.ok() ? rb : e;
}

}  // namespace

void Database(const conf::botSettings& s, Report& r) {
  const std::string& path = s.DBPath;
  auto dsn = db::parseDSN(path);
  const std::string file = dsn ? dsn->file : path;
  auto handle = db::OpenStore(path);
  if (!handle) {
    r.fail("database", fmt::format("cannot open {}: {}{}", path, handle.error().text(), directoryProblem(file)), kFix);
    return;
  }
  auto conn = (*handle)->conn();
  if (!conn) {
    r.fail("database", fmt::format("cannot open {}: {}{}", path, conn.error().text(), directoryProblem(file)), kFix);
    return;
  }
  sqlite3* c = conn->get();
  // A service that runs on this database holds the lock beside it.
  if (const std::string lock = db::LockPathOf(c); !lock.empty()) {
    if (auto held = db::LockHeld(lock); held && *held) r.facts.serviceLock = lock;
  }
  auto tables = countOf(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'");
  if (!tables) {
    r.fail("database", fmt::format("{} is not a readable SQLite database: {}", path, tables.error().text()),
           "Point DB_PATH at the bindings' database, or move the file away so that a new one is made.");
    return;
  }
  if (base::Error e = models::Migrate(**handle); !e.ok()) {
    r.fail("database", fmt::format("the table users cannot be {} in {}: {}{}", *tables ? "brought up to date" : "created",
                                   path, e.text(), directoryProblem(file)),
           kFix);
    return;
  }
  if (base::Error e = writeAndRollBack(c); !e.ok()) {
    r.fail("database", fmt::format("{} opens but takes no write: {}{}", path, e.text(), directoryProblem(file)), kFix);
    return;
  }
  auto live = countOf(c, "SELECT count(*) FROM `users` WHERE `deleted_at` IS NULL");
  if (!live) {
    r.fail("database", fmt::format("cannot count the bindings in {}: {}", path, live.error().text()), kFix);
    return;
  }
  r.facts.bindings = *live;
  r.ok("database", fmt::format("{}: table users {}, a write was made and rolled back, {} live binding{}", path,
                               *tables ? "up to date" : "created", *live, *live == 1 ? "" : "s"));
}

}  // namespace tool::check
