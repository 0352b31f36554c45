// A binding store of a test's own: a real SQLite file in a fresh temporary
// directory, opened as the start-up opens DB_PATH, migrated, and removed with
// the directory when the object goes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "models/group_move.h"
#include "models/user.h"
#include "utils/database/database.h"

namespace support {

class TempStore {
 public:
  // `query` is appended to the file name, as DB_PATH may carry one.
  explicit TempStore(const std::string& tag, const std::string& query = "")
      : dir_(std::filesystem::temp_directory_path() / ("cg-store-" + std::to_string(::getpid()) + "-" + tag)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = utils::database::OpenStore(file().string() + query);
    if (!db) {
      ADD_FAILURE() << "cannot open the test's store: " << db.error().text();
      return;
    }
    db_ = std::move(*db);
    base::Error e = models::Migrate(*db_);
    if (e.ok()) e = models::MigrateGroupMoves(*db_);
    if (!e.ok()) ADD_FAILURE() << "cannot migrate the test's store: " << e.text();
  }
  ~TempStore() {
    if (db_) (void)db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  utils::database::DB& db() const { return *db_; }
  const std::shared_ptr<utils::database::DB>& handle() const { return db_; }
  std::filesystem::path file() const { return dir_ / "bind.db"; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<utils::database::DB> db_;
};

}  // namespace support
