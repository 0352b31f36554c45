#include "services/tgbot/group.h"

#include <atomic>

#include "conf/settings.h"
#include "log/log.h"
#include "models/group_move.h"

namespace services::tgbot {
namespace {

// 0: not moved, GROUP_ID holds.
std::atomic<int64_t> movedTo{0};

void warnSetGroupID(int64_t from, int64_t to) {
  logging::WithField("GROUP_ID", std::to_string(from))
      .Warnf("telegram: the group {} is now the supergroup {}; posting there. Set GROUP_ID={} in the settings", from,
             to, to);
}

}  // namespace

int64_t GroupID() {
  int64_t to = movedTo.load(std::memory_order_relaxed);
  return to != 0 ? to : conf::botSettingsInstance.GroupID;
}

base::Error LoadGroup(int64_t configured) {
  if (base::Error e = models::MigrateGroupMoves(); !e.ok()) return e;
  if (configured == 0) return {};
  auto to = models::GroupMovedTo(configured);
  if (!to) return to.error();
  if (*to) {
    movedTo = **to;
    warnSetGroupID(configured, **to);
  }
  return {};
}

void GroupMoved(int64_t from, int64_t to) {
  if (base::Error e = models::RememberGroupMove(from, to); !e.ok()) {
    logging::WithError(e).Errorf("telegram: cannot remember that the group {} is now {}", from, to);
  }
  if (from != GroupID()) return;  // another chat that answers went to
  movedTo = to;
  warnSetGroupID(from, to);
}

}  // namespace services::tgbot
