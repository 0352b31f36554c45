// Groups that Telegram upgraded to supergroups: the id the service was given
// and the id the group has now, kept in the service's own table
// (`group_moves`) of the binding store's database, so that a restart with the
// old GROUP_ID still reaches the group. Each call works on the database it
// is given.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/result.h"

namespace utils::database {
class DB;
}

namespace models {

// Creates the table when it does not exist yet (part of the start-up migration).
base::Error MigrateGroupMoves(utils::database::DB& db);

// Remembers that the chat `from` is now the chat `to`.
base::Error RememberGroupMove(utils::database::DB& db, int64_t from, int64_t to);

// Where `from` ended up, following the moves remembered (a chain of them
// too); nothing when it never moved.
base::Result<std::optional<int64_t>> GroupMovedTo(utils::database::DB& db, int64_t from);

}  // namespace models
