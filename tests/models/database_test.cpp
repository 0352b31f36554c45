#include "utils/database/database.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "utils/database/stmt.h"
#include "support/stderr_capture.h"

namespace {

namespace fs = std::filesystem;
using utils::database::DSN;

TEST(DataSourceName, Accepted) {
  struct Case {
    const char* in;
    std::string file, vfs;
    std::vector<std::string> pragmas;
    std::string txlock;
  } cases[] = {
      {"bind.db", "bind.db", "", {}, "deferred"},
      {"/var/lib/cg/bind.db?_pragma=journal_mode(WAL)", "/var/lib/cg/bind.db", "", {"journal_mode(WAL)"}, "deferred"},
      {"bind.db?_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)&vfs=unix-dotfile&vfs=unix-dotfile", "bind.db",
       "unix-dotfile", {"journal_mode(WAL)", "foreign_keys(1)"}, "deferred"},
      {"file:bind.db?mode=rwc&_pragma=synchronous%3DNORMAL", "file:bind.db?mode=rwc&_pragma=synchronous%3DNORMAL", "",
       {"synchronous=NORMAL"}, "deferred"},
      {"bind.db?_txlock=IMMEDIATE", "bind.db", "", {}, "immediate"},
      {"bind.db?_txlock=Exclusive", "bind.db", "", {}, "exclusive"},
      // With _time_format present, _txlock is not looked at.
      {"bind.db?_time_format=sqlite&_txlock=bogus", "bind.db", "", {}, "deferred"},
  };
  for (const auto& c : cases) {
    auto d = utils::database::parseDSN(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->file, c.file) << c.in;
    EXPECT_EQ(d->vfs, c.vfs) << c.in;
    EXPECT_EQ(d->pragmas, c.pragmas) << c.in;
    EXPECT_EQ(d->txlock, c.txlock) << c.in;
  }
}

TEST(DataSourceName, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"bind.db?vfs=unix&vfs=unix-none", "conflicting vfs query parameters: [unix unix-none]"},
      {"bind.db?_time_format=rfc3339", "unknown _time_format \"rfc3339\""},
      {"bind.db?_txlock=later", "unknown _txlock \"later\""},
  };
  for (const auto& c : cases) {
    auto d = utils::database::parseDSN(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.want);
  }
}

fs::path tempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("cg-db-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string pragma(sqlite3* c, const char* name) {
  auto s = utils::database::Stmt::Prepare(c, std::string("pragma ") + name);
  EXPECT_TRUE(s);
  auto row = s->step();
  EXPECT_TRUE(row && *row);
  return std::string(s->text(0));
}

TEST(Connection, PragmasOnEveryNewConnection) {
  auto dir = tempDir("wal");
  auto db = utils::database::DB::Open((dir / "bind.db").string() + "?_pragma=journal_mode(WAL)&_pragma=cache_size(-100)");
  ASSERT_TRUE(db);
  {
    // Two at once: each is a new connection with its own settings.
    auto a = (*db)->conn();
    auto b = (*db)->conn();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->get(), b->get());
    for (sqlite3* c : {a->get(), b->get()}) {
      EXPECT_EQ(pragma(c, "journal_mode"), "wal");
      EXPECT_EQ(pragma(c, "busy_timeout"), "5000");
      EXPECT_EQ(pragma(c, "cache_size"), "-100");
    }
    ASSERT_TRUE(utils::database::execSQL(a->get(), "CREATE TABLE t (x)").ok());
  }
  EXPECT_TRUE(fs::exists(dir / "bind.db"));
  EXPECT_TRUE(fs::exists(dir / "bind.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "bind.db?_pragma=journal_mode(WAL)&_pragma=cache_size(-100)"));
  EXPECT_TRUE((*db)->Close().ok());
  EXPECT_FALSE((*db)->conn());
  fs::remove_all(dir);
}

TEST(Connection, BadPragmaFailsTheConnection) {
  auto dir = tempDir("badpragma");
  auto db = utils::database::DB::Open((dir / "bind.db").string() + "?_pragma=no_such(");
  ASSERT_TRUE(db);
  auto c = (*db)->conn();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "incomplete input");
  fs::remove_all(dir);
}

TEST(Connection, FileURI) {
  auto dir = tempDir("uri");
  auto db = utils::database::DB::Open("file:" + (dir / "u.db").string() + "?mode=rwc");
  ASSERT_TRUE(db);
  auto c = (*db)->conn();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(fs::exists(dir / "u.db"));
  fs::remove_all(dir);
}

// The store as the start-up opens it: a refused DB_PATH is an error, a good
// one creates the file, and every opening is a handle of its own: closing
// one leaves another working.
TEST(OpenStore, RefusesWhatCannotBeUsedAndOwnsWhatItOpens) {
  auto dir = tempDir("open");
  struct Refused {
    std::string path;
    std::string error;
  } refused[] = {
      {"", "DB_PATH is not set"},
      {(dir / "missing" / "bind.db").string(), "unable to open database file"},
      {(dir / "b.db").string() + "?_txlock=sometimes", "unknown _txlock \"sometimes\""},
      {(dir / "c.db").string() + "?_pragma=no_such(", "incomplete input"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    auto db = utils::database::OpenStore(c.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));

  auto first = utils::database::OpenStore((dir / "bind.db").string());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(fs::exists(dir / "bind.db"));
  auto second = utils::database::OpenStore((dir / "bind.db").string());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_FALSE((*first)->conn());
  auto c = (*second)->conn();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(utils::database::execSQL(c->get(), "CREATE TABLE t (x)").ok());
  fs::remove_all(dir);
}

}  // namespace

namespace {

using support::captureStderr;

TEST(Connection, CloseFailureIsLogged) {
  auto dir = tempDir("close");
  auto db = utils::database::DB::Open((dir / "bind.db").string());
  ASSERT_TRUE(db);
  sqlite3_stmt* pending = nullptr;
  {
    auto c = (*db)->conn();
    ASSERT_TRUE(c);
    // A statement left open keeps the connection from closing.
    ASSERT_EQ(sqlite3_prepare_v2(c->get(), "SELECT 1", -1, &pending, nullptr), SQLITE_OK);
  }
  std::string out = captureStderr([&] { utils::database::CloseDB(*db); });
  const std::string tail =
      " level=error msg=\"Close DB error\" error=\"unable to close due to unfinalized statements or unfinished "
      "backups\"\n";
  ASSERT_GT(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  sqlite3_finalize(pending);

  // A clean close writes nothing.
  auto clean = utils::database::DB::Open((dir / "bind.db").string());
  ASSERT_TRUE(clean);
  { ASSERT_TRUE((*clean)->conn()); }
  EXPECT_EQ(captureStderr([&] { utils::database::CloseDB(*clean); }), "");
  fs::remove_all(dir);
}

}  // namespace
