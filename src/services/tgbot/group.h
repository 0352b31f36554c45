// The group the service posts to and takes commands from: GROUP_ID, or the
// supergroup Telegram upgraded it to. A move is remembered in the binding
// store's database, which the group is given and its owner keeps open, so
// that a restart with the old GROUP_ID still reaches the group. One object
// per configured group, made at start-up and handed to the posting interface
// and the front, which read it; the delivery streams tell it of a move.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"

namespace utils::database {
class DB;
}

namespace services::tgbot {

class Group {
 public:
  Group(int64_t configured, ::utils::database::DB& store) : configured_(configured), store_(store) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Creates the table of moves when it is missing and follows
  // GROUP_ID through it; a move found is logged at level warn with the id
  // GROUP_ID should be set to.
  base::Error Load();

  // The group now: the supergroup GROUP_ID became, else GROUP_ID.
  int64_t ID() const;
  int64_t Configured() const { return configured_; }

  // Telegram said `from` is now `to`: remembered in the database (a failure
  // to store it is logged); when `from` is this group, posts and commands
  // go to `to` from now on.
  void Moved(int64_t from, int64_t to);

 private:
  const int64_t configured_;
  ::utils::database::DB& store_;
  std::atomic<int64_t> movedTo_{0};  // 0: not moved
};

}  // namespace services::tgbot
