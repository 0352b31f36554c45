// The lock beside the database: held by one open file at a time, visible to
// others without being taken, gone with its holder.
#include "utils/database/lock.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace utils::database {
namespace {

namespace fs = std::filesystem;

TEST(ServiceLock, OneHolderOthersSeeItWithoutTakingIt) {
  const fs::path dir = fs::temp_directory_path() / ("cg-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "bind.db").c_str(), &c), SQLITE_OK);
  const std::string path = LockPathOf(c);
  sqlite3_close(c);
  EXPECT_EQ(fs::path(path).filename(), "bind.db.lock");
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;

  EXPECT_EQ(LockHeld(path).value(), false) << "no file yet: nobody runs";
  {
    auto held = ServiceLock::Take(path);
    ASSERT_TRUE(held) << held.error().text();
    // Asking never takes it: asked twice, it is still held, and a second
    // holder (another open file, as another process would have) is refused.
    EXPECT_EQ(LockHeld(path).value(), true);
    EXPECT_EQ(LockHeld(path).value(), true);
    auto second = ServiceLock::Take(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kLockHeld)) << second.error().text();
    EXPECT_NE(second.error().text().find(path), std::string::npos);
  }
  EXPECT_EQ(LockHeld(path).value(), false) << "released with its holder";
  EXPECT_TRUE(ServiceLock::Take(path));

  // An in-memory database has no file beside it.
  ASSERT_EQ(sqlite3_open(":memory:", &c), SQLITE_OK);
  EXPECT_EQ(LockPathOf(c), "");
  sqlite3_close(c);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace utils::database
