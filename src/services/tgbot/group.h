// The group the service posts to and takes commands from: GROUP_ID, or the
// supergroup Telegram upgraded it to. A move is remembered in the database,
// so that a restart with the old GROUP_ID still reaches the group.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace services::tgbot {

// The group now: the supergroup GROUP_ID became, else GROUP_ID.
int64_t GroupID();

// At start-up, once the database is open: creates the table of moves and
// follows GROUP_ID through it; a move found is logged at level warn with the
// id GROUP_ID should be set to.
base::Error LoadGroup(int64_t configured);

// Telegram said `from` is now `to`: posts and commands go there from now on,
// and after a restart too (a failure to store it is logged).
void GroupMoved(int64_t from, int64_t to);

}  // namespace services::tgbot
