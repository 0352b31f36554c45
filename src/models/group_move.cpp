#include "models/group_move.h"

#include "utils/database/database.h"
#include "utils/database/stmt.h"

namespace models {
namespace {

using utils::database::DB;
using utils::database::Stmt;

// A chat is upgraded once in its life; a longer chain than this is a loop.
constexpr int kMaxHops = 8;

}  // namespace

base::Error MigrateGroupMoves(DB& db) {
  auto c = db.conn();
  if (!c) return c.error();
  return utils::database::execSQL(c->get(),
                                  "CREATE TABLE IF NOT EXISTS `group_moves` (`from_id` integer PRIMARY KEY, "
                                  "`to_id` integer NOT NULL, `moved_at` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP)");
}

base::Error RememberGroupMove(DB& db, int64_t from, int64_t to) {
  auto c = db.conn();
  if (!c) return c.error();
  auto s = Stmt::Prepare(c->get(),
                         "INSERT INTO `group_moves` (`from_id`, `to_id`) VALUES (?, ?) "
                         "ON CONFLICT(`from_id`) DO UPDATE SET `to_id` = excluded.`to_id`, `moved_at` = CURRENT_TIMESTAMP");
  if (!s) return s.error();
  s->bind(1, from).bind(2, to);
  return s->exec();
}

base::Result<std::optional<int64_t>> GroupMovedTo(DB& db, int64_t from) {
  auto c = db.conn();
  if (!c) return c.error();
  std::optional<int64_t> to;
  int64_t at = from;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    auto one = Stmt::Prepare(c->get(), "SELECT `to_id` FROM `group_moves` WHERE `from_id` = ?");
    if (!one) return one.error();
    one->bind(1, at);
    auto row = one->step();
    if (!row) return row.error();
    if (!*row) break;
    at = one->int64(0);
    if (at == from) break;  // a loop leads back: stay where we are
    to = at;
  }
  return to;
}

}  // namespace models
