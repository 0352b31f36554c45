#include "models/user.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_store.h"
#include "utils/database/database.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

models::User binding(std::string name, int64_t status) {
  models::User u;
  u.MCName = std::move(name);
  u.Status = status;
  return u;
}

fs::path tempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("cg-models-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A plain SQLite connection to read the file behind the store's back.
class Raw {
 public:
  explicit Raw(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto* t = sqlite3_column_text(s, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

const std::vector<std::vector<std::string>> kSchema = {
    {"table", "users",
     "CREATE TABLE `users` (`id` integer,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,"
     "`tg_id` integer,`mc_name` text,`status` integer,PRIMARY KEY (`id`))"},
    {"index", "idx_users_deleted_at", "CREATE INDEX `idx_users_deleted_at` ON `users`(`deleted_at`)"},
};

TEST(Migration, NewFileHoldsExactlyTheTableAndIndex) {
  auto dir = tempDir("schema");
  auto db = utils::database::DB::Open((dir / "bind.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(models::Migrate(**db).ok());
  // Running it again on the migrated file changes nothing.
  ASSERT_TRUE(models::Migrate(**db).ok());
  Raw raw(dir / "bind.db");
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), kSchema);
  fs::remove_all(dir);
}

TEST(Migration, OlderTableGainsMissingColumnsAndIndex) {
  auto dir = tempDir("older");
  {
    Raw raw(dir / "bind.db");
    raw.exec(
        "CREATE TABLE `users` (`id` integer,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,"
        "`tg_id` integer,`mc_name` text,PRIMARY KEY (`id`));"
        "INSERT INTO users VALUES (7,'2024-03-05 14:07:09.5+08:00','2024-03-05 14:07:09.5+08:00',NULL,42,'Steve')");
  }
  auto db = utils::database::DB::Open((dir / "bind.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(models::Migrate(**db).ok());
  Raw raw(dir / "bind.db");
  EXPECT_EQ(raw.rows("SELECT name, lower(type) FROM pragma_table_info('users')"),
            (std::vector<std::vector<std::string>>{{"id", "integer"},
                                                    {"created_at", "datetime"},
                                                    {"updated_at", "datetime"},
                                                    {"deleted_at", "datetime"},
                                                    {"tg_id", "integer"},
                                                    {"mc_name", "text"},
                                                    {"status", "integer"}}));
  EXPECT_EQ(raw.rows("SELECT id, tg_id, mc_name, status FROM users"),
            (std::vector<std::vector<std::string>>{{"7", "42", "Steve", "NULL"}}));
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE type = 'index'"),
            (std::vector<std::vector<std::string>>{{kSchema[1][2]}}));
  fs::remove_all(dir);
}

// The operations below work on a store of the test's own, on a real file.
class Store : public testing::Test {
 protected:
  utils::database::DB& db() const { return store_.db(); }
  fs::path file() const { return store_.file(); }

 private:
  support::TempStore store_{"models"};
};

TEST_F(Store, BindLookupUnbindRebind) {
  models::User first = binding("Steve", models::StatusBound);
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 1001, first).ok());
  EXPECT_NE(first.ID, 0u);
  EXPECT_EQ(first.TGID, 1001);
  EXPECT_FALSE(first.DeletedAt);

  // A second /bind of the same user keeps the first binding.
  models::User second = binding("Alex", models::StatusBound);
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 1001, second).ok());
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.MCName, "Steve");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_FALSE(models::GetUserByMCName(db(), "Alex"));

  auto byTG = models::GetUserByTGID(db(), 1001);
  ASSERT_TRUE(byTG);
  EXPECT_EQ(byTG->ID, first.ID);
  EXPECT_EQ(byTG->CreatedAt, first.CreatedAt);
  auto byName = models::GetUserByMCName(db(), "Steve");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->TGID, 1001);
  EXPECT_EQ(byName->Status, models::StatusBound);

  // Only the owner's tg id marks the row; a change of no row is no success.
  EXPECT_TRUE(byTG->Delete(db(), 9999).is(models::kRecordNotFound));
  EXPECT_TRUE(models::GetUserByTGID(db(), 1001));
  ASSERT_TRUE(byTG->Delete(db(), 1001).ok());
  // The row is marked already: a second /unbind of the same moment lost.
  EXPECT_TRUE(byTG->Delete(db(), 1001).is(models::kRecordNotFound));

  for (auto r : {models::GetUserByTGID(db(), 1001), models::GetUserByMCName(db(), "Steve")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(models::kRecordNotFound));
    EXPECT_EQ(r.error().text(), "record not found");
  }

  models::User again = binding("Alex", models::StatusBound);
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 1001, again).ok());
  EXPECT_GT(again.ID, first.ID);
  EXPECT_EQ(models::GetUserByMCName(db(), "Alex")->ID, again.ID);

  Raw raw(file());
  auto rows = raw.rows("SELECT id, mc_name, deleted_at IS NULL FROM users WHERE tg_id = 1001 ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "Steve");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[1][1], "Alex");
  EXPECT_EQ(rows[1][2], "1");
}

TEST_F(Store, NamesDifferingInCaseAreDifferentBindings) {
  models::User lower = binding("notch", 1);
  models::User upper = binding("Notch", 2);
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 2001, lower).ok());
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 2002, upper).ok());
  EXPECT_EQ(models::GetUserByMCName(db(), "notch")->TGID, 2001);
  EXPECT_EQ(models::GetUserByMCName(db(), "Notch")->TGID, 2002);
  EXPECT_EQ(models::GetUserByMCName(db(), "Notch")->Status, 2);
  EXPECT_FALSE(models::GetUserByMCName(db(), "NOTCH"));
}

TEST_F(Store, SeveralLiveRowsGiveTheSmallestID) {
  Raw raw(file());
  raw.exec("INSERT INTO users (id, tg_id, mc_name, status) VALUES (900, 3001, 'later', 1), (800, 3001, 'earlier', 7)");
  auto u = models::GetUserByTGID(db(), 3001);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, 800u);
  EXPECT_EQ(u->MCName, "earlier");
  EXPECT_EQ(u->Status, 7);
}

TEST_F(Store, StoredTimeText) {
  models::User u = binding("TimeKeeper", 1);
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 4001, u).ok());
  Raw raw(file());
  auto rows = raw.rows("SELECT created_at, updated_at, deleted_at FROM users WHERE tg_id = 4001");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], models::formatTime(u.CreatedAt));
  EXPECT_EQ(rows[0][0], rows[0][1]);
  EXPECT_EQ(rows[0][2], "NULL");
  EXPECT_THAT(rows[0][0],
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,8}[1-9])?"
                                    "[+-][0-9]{2}:[0-9]{2}"));
  ASSERT_TRUE(u.Delete(db(), 4001).ok());
  rows = raw.rows("SELECT deleted_at FROM users WHERE tg_id = 4001");
  auto deleted = models::parseTime(rows[0][0]);
  ASSERT_TRUE(deleted) << rows[0][0];
  EXPECT_GE(*deleted, u.CreatedAt);
}

// An admin bans the player on another connection between the /unbind's
// lookup and its delete: the delete refuses, the ban holds, and the name
// stays taken. A row banned before the lookup is refused the same way.
TEST_F(Store, UnbindNeverUndoesABanSetMeanwhile) {
  models::User u = binding("Griefer", models::StatusBound);
  ASSERT_TRUE(models::CreateUserIfNotExist(db(), 6001, u).ok());
  auto looked = models::GetUserByTGID(db(), 6001);
  ASSERT_TRUE(looked);
  ASSERT_EQ(looked->Status, models::StatusBound);

  Raw admin(file());
  admin.exec("UPDATE users SET status = 2 WHERE tg_id = 6001");
  base::Error err = looked->Delete(db(), 6001);
  EXPECT_TRUE(err.is(models::kBanned)) << err.text();
  EXPECT_EQ(admin.rows("SELECT deleted_at IS NULL, status FROM users WHERE tg_id = 6001"),
            (std::vector<std::vector<std::string>>{{"1", "2"}}));
  models::User other = binding("Griefer", models::StatusBound);
  EXPECT_TRUE(models::CreateUserIfNotExist(db(), 6002, other).is(models::kNameTaken));

  // Unbanned again, the same row can go.
  admin.exec("UPDATE users SET status = 1 WHERE tg_id = 6001");
  EXPECT_TRUE(looked->Delete(db(), 6001).ok());
  EXPECT_TRUE(models::GetUserByTGID(db(), 6001).error().is(models::kRecordNotFound));
}

// Another connection holds the write lock for two seconds while several
// threads bind: every bind waits for the lock and none is lost.
TEST_F(Store, ConcurrentBindsWaitForALockedDatabase) {
  Raw holder(file());
  holder.exec("BEGIN IMMEDIATE; INSERT INTO users (tg_id, mc_name, status) VALUES (5000, 'holder', 1)");
  std::atomic<bool> released{false};
  std::atomic<int> finishedEarly{0};
  std::vector<std::thread> threads;
  std::vector<base::Error> errors(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      models::User u = binding("player" + std::to_string(i), 1);
      errors[i] = models::CreateUserIfNotExist(db(), 5001 + i, u);
      if (!released) ++finishedEarly;
    });
  }
  std::this_thread::sleep_for(2s);
  released = true;
  holder.exec("COMMIT");
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(finishedEarly, 0);
  auto rows = holder.rows("SELECT count(*), count(DISTINCT id) FROM users WHERE tg_id BETWEEN 5000 AND 5008");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"9", "9"}}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(models::GetUserByTGID(db(), 5001 + i)->MCName, "player" + std::to_string(i));
}

// Twenty binds of one user with different names at the same moment, each on
// its own connection: exactly one live row, and every caller is given it.
TEST_F(Store, ConcurrentBindsOfOneUserLeaveOneLiveRow) {
  constexpr int kBinds = 20;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<base::Error> errors(kBinds);
  std::vector<models::User> got(kBinds);
  for (int i = 0; i < kBinds; ++i) {
    threads.emplace_back([&, i] {
      got[i] = binding("racer" + std::to_string(i), 1);
      ++ready;
      while (ready < kBinds) std::this_thread::yield();
      errors[i] = models::CreateUserIfNotExist(db(), 7000, got[i]);
    });
  }
  for (auto& t : threads) t.join();
  Raw raw(file());
  auto rows = raw.rows("SELECT id, mc_name FROM users WHERE tg_id = 7000 AND deleted_at IS NULL");
  ASSERT_EQ(rows.size(), 1u);
  for (int i = 0; i < kBinds; ++i) {
    EXPECT_TRUE(errors[i].ok()) << errors[i].text();
    EXPECT_EQ(std::to_string(got[i].ID), rows[0][0]);
    EXPECT_EQ(got[i].MCName, rows[0][1]);
  }
}

// Twenty users bind one name at the same moment, each on its own
// connection: one of them gets it, the others are told it is taken, and the
// file holds one live row for the name.
TEST_F(Store, ConcurrentBindsOfOneNameByManyUsersLeaveOneOwner) {
  constexpr int kBinds = 20;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<base::Error> errors(kBinds);
  for (int i = 0; i < kBinds; ++i) {
    threads.emplace_back([&, i] {
      models::User u = binding("Contested", 1);
      ++ready;
      while (ready < kBinds) std::this_thread::yield();
      errors[i] = models::CreateUserIfNotExist(db(), 7100 + i, u);
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& e : errors) {
    if (e.ok()) {
      ++won;
    } else {
      EXPECT_TRUE(e.is(models::kNameTaken)) << e.text();
    }
  }
  EXPECT_EQ(won, 1);
  Raw raw(file());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM users WHERE mc_name = 'Contested' AND deleted_at IS NULL"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

// Whose live row holds a name decides; a deleted row holds nothing, and
// names compare byte for byte.
TEST_F(Store, ANameHeldByAnotherUsersLiveRowIsRefused) {
  Raw raw(file());
  raw.exec(
      "INSERT INTO users (tg_id, mc_name, status, deleted_at) VALUES "
      "(7200, 'HeldBound', 1, NULL), (7201, 'HeldBanned', 2, NULL), (7202, 'HeldGone', 1, '2024-01-01 00:00:00+00:00')");
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {{"HeldBound", true}, {"HeldBanned", true}, {"HeldGone", false}, {"heldbound", false}};
  int64_t user = 7210;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::User u = binding(c.name, 1);
    base::Error e = models::CreateUserIfNotExist(db(), ++user, u);
    EXPECT_EQ(e.is(models::kNameTaken), c.taken) << e.text();
    EXPECT_EQ(static_cast<bool>(models::GetUserByTGID(db(), user)), !c.taken);
  }
  EXPECT_EQ(raw.rows("SELECT tg_id, status FROM users WHERE mc_name IN ('HeldBound', 'HeldBanned') "
                     "AND deleted_at IS NULL ORDER BY tg_id"),
            (std::vector<std::vector<std::string>>{{"7200", "1"}, {"7201", "2"}}));
}

TEST(TimeText, Format) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"CST-8", 1709618829'500000000, "2024-03-05 14:07:09.5+08:00"},
      {"UTC0", 1709618829'000000000, "2024-03-05 06:07:09+00:00"},
      {"UTC0", 1709618829'000000001, "2024-03-05 06:07:09.000000001+00:00"},
      {"XXX+5:30", 1709618829'120000000, "2024-03-05 00:37:09.12-05:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(models::formatTime(models::Time(std::chrono::nanoseconds(c.ns))), c.want);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TimeText, ReadForms) {
  const int64_t base = 1709647629;  // 2024-03-05 14:07:09 UTC
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"2024-03-05 14:07:09.5+08:00", (base - 8 * 3600) * 1'000'000'000 + 500'000'000},
      {"2024-03-05T14:07:09.5+08:00", (base - 8 * 3600) * 1'000'000'000 + 500'000'000},
      {"2024-03-05 14:07:09.123456789-01:30", (base + 5400) * 1'000'000'000 + 123456789},
      {"2024-03-05 14:07:09+00:00", base * 1'000'000'000},
      {"2024-03-05 14:07:09.25", base * 1'000'000'000 + 250'000'000},
      {"2024-03-05T14:07:09", base * 1'000'000'000},
      {"2024-03-05 14:07:09Z", base * 1'000'000'000},
      {"2024-03-05T14:07:09.5+08:00Z", (base - 8 * 3600) * 1'000'000'000 + 500'000'000},
      {"2024-03-05 14:07", (base - 9) * 1'000'000'000},
      {"2024-03-05", (base - 14 * 3600 - 7 * 60 - 9) * 1'000'000'000},
      {"2024-03-05Z", (base - 14 * 3600 - 7 * 60 - 9) * 1'000'000'000},
      {"2024-03-05 14:07:09.5 +0800 CST", (base - 8 * 3600) * 1'000'000'000 + 500'000'000},
      {"2024-03-05 14:07:09.5 +0800 CST m=+0.000123", (base - 8 * 3600) * 1'000'000'000 + 500'000'000},
  };
  for (const auto& c : cases) {
    auto t = models::parseTime(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->time_since_epoch().count(), c.ns) << c.in;
  }
  for (const char* bad : {"", "yesterday", "2024-13-05", "2024-02-30", "2024-03-05 25:00", "2024-03-05 14:07:09.",
                          "2024-03-05 14:07:09+0800", "2024-03-05 14:07:09.1234567890", "2024/03/05"}) {
    EXPECT_FALSE(models::parseTime(bad)) << bad;
  }
}

TEST(TimeText, RoundTrip) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (const char* tz : {"UTC0", "CST-8", "XXX+5:30"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    auto back = models::parseTime(models::formatTime(models::Time(now.time_since_epoch())));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->time_since_epoch(), now.time_since_epoch()) << tz;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
