#include "services/tgbot/group.h"

#include "log/log.h"
#include "models/group_move.h"

namespace services::tgbot {
namespace {

void warnSetGroupID(int64_t from, int64_t to) {
  logging::WithField("GROUP_ID", std::to_string(from))
      .Warnf("telegram: the group {} is now the supergroup {}; posting there. Set GROUP_ID={} in the settings", from,
             to, to);
}

}  // namespace

int64_t Group::ID() const {
  int64_t to = movedTo_.load(std::memory_order_relaxed);
  return to != 0 ? to : configured_;
}

base::Error Group::Load() {
  if (base::Error e = models::MigrateGroupMoves(store_); !e.ok()) return e;
  if (configured_ == 0) return {};
  auto to = models::GroupMovedTo(store_, configured_);
  if (!to) return to.error();
  if (*to) {
    movedTo_ = **to;
    warnSetGroupID(configured_, **to);
  }
  return {};
}

void Group::Moved(int64_t from, int64_t to) {
  if (base::Error e = models::RememberGroupMove(store_, from, to); !e.ok()) {
    logging::WithError(e).Errorf("telegram: cannot remember that the group {} is now {}", from, to);
  }
  if (from != ID()) return;  // another chat that answers went to
  movedTo_ = to;
  warnSetGroupID(from, to);
}

}  // namespace services::tgbot
