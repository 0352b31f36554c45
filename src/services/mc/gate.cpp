#include "services/mc/gate.h"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "models/user.h"
#include "services/chatline/name.h"
#include "services/mc/session.h"
#include "text/utf8.h"

namespace services::mc {

namespace pk = net::packet;

// Status 0 also stands for a name without a record, see statusOf.
GateAction gateAction(int64_t status) {
  switch (status) {
    case models::StatusBound:
      return {"欢迎回来！", -1};
    case models::StatusBanned:
      // A banned player is told so and removed like an unbound one.
      return {"你已被封禁，如有疑问请联系管理员。", 5};
    case 0:
      return {"你还没有绑定 Telegram 哦, 5秒后你将会被踢出。请在群组中发送 /bind <你的 MC 用户名> 进行绑定。", 5};
    default:
      return {"未知错误，请联系管理员，你将被踢出", 3};
  }
}

// Names are appended in time order, so the oldest is in front. The caller holds mu_.
void GateMemory::expire(Clock::time_point now) {
  while (!names_.empty() && now - names_.front().first > kNameWait) names_.pop_front();
}

bool GateMemory::ClaimListed(const pk::UUID& id, std::string_view name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire(now);
  // known_ is asked first, so a remembered UUID stays out of gated_ and a later join line can
  // still claim it.
  if (known_.contains(id) || !gated_.insert(id).second) return false;
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    // Example: a join line for "Ann" without a UUID starts a gate and keeps the name; the addition
    // of "ann" a second later ends here. Its UUID is in gated_ by now, so a repeat is refused
    // without the name.
    if (chatline::SamePlayer(it->second, name)) {
      // The join line's gate runs already and finds this entry by name.
      names_.erase(it);
      return false;
    }
  }
  return true;
}

bool GateMemory::ClaimJoinLine(std::string_view name, const std::optional<pk::UUID>& listed,
                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire(now);
  // With a UUID the set alone decides, and known_ is not asked.
  if (listed) return gated_.insert(*listed).second;
  for (const auto& [at, n] : names_) {
    if (chatline::SamePlayer(n, name)) return false;
  }
  names_.emplace_back(now, std::string(name));
  return true;
}

void GateMemory::Remember(const pk::UUID& id) {
  std::lock_guard lock(mu_);
  known_.insert(id);
}

void GateMemory::Forget(const pk::UUID& id) {
  // A name still waiting in names_ is left to age out.
  std::lock_guard lock(mu_);
  gated_.erase(id);
  known_.erase(id);
}

void GateMemory::Clear() {
  std::lock_guard lock(mu_);
  gated_.clear();
  known_.clear();
  names_.clear();
}

bool bukkitFamily(std::string_view brand) {
  // Proxies add their own name ("Paper (Velocity)", "... <- Paper").
  static constexpr std::string_view kFamily[] = {"paper", "spigot", "purpur", "folia", "craftbukkit", "bukkit"};
  std::string lower(brand);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view f : kFamily) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

std::string quoteArgument(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// "execute as <uuid> run <command>", where command names the player as @s.
std::string asPlayer(std::string_view brand, const pk::UUID& id, std::string_view command) {
  std::string cmd = bukkitFamily(brand) ? "minecraft:execute as " : "execute as ";
  cmd += id.String();
  cmd += " run ";
  cmd += command;
  return cmd;
}

}  // namespace

std::string kickCommand(std::string_view brand, const pk::UUID& id) { return asPlayer(brand, id, "kick @s"); }

std::optional<std::string> tellCommand(std::string_view brand, int permissionLevel, std::string_view botName,
                                       const TellTarget& to, std::string_view text) {
  if (permissionLevel >= 2) {
    // The incoming whisper as the game shows it (chat type
    // msg_command_incoming: gray, italic), plain if the style would make the
    // command too long.
    nlohmann::json line = {{"translate", "commands.message.display.incoming"}, {"with", nlohmann::json::array({botName, text})}};
    for (bool styled : {true, false}) {
      nlohmann::json shown = line;
      if (styled) shown.update({{"color", "gray"}, {"italic", true}});
      // A name that is not UTF-8 (the server's bytes) is replaced, never thrown on.
      std::string cmd =
          asPlayer(brand, to.id, "tellraw @s " + shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      if (text::UTF16Length(cmd) <= kMaxCommandLength) return cmd;
    }
    return std::nullopt;
  }
  if (to.nameShared) return std::nullopt;
  std::string cmd = bukkitFamily(brand) ? "minecraft:tell " : "tell ";
  cmd += quoteArgument(to.name);
  cmd += ' ';
  cmd += text;
  if (text::UTF16Length(cmd) > kMaxCommandLength) return std::nullopt;
  return cmd;
}

// The version is the high half of byte 6: 0x2F gives 2, 0x4F gives 4.
bool isNPC(const pk::UUID& id) { return (id[6] >> 4) == 2; }

bool isListedPlayer(const bot::playerlist::Entry& e) {
  return e.Listed && !isNPC(e.ID) && chatline::ValidPlayerName(e.Name);
}

std::vector<std::string> listedPlayerNames(const std::vector<bot::playerlist::Entry>& entries) {
  std::vector<std::string> names;
  for (const bot::playerlist::Entry& e : entries) {
    if (isListedPlayer(e)) names.push_back(e.Name);
  }
  return names;
}

namespace {

// The status that decides a player's fate, or nothing when the store could
// not say: a database error never counts as "not bound". On the lookups'
// thread: it may wait for a locked database.
std::optional<int64_t> statusOf(::utils::database::DB& store, const std::string& name) {
  base::Result<models::User> user = models::GetUserByMCName(store, name);
  if (user) return user->Status;
  logging::WithField("player", name).Error("get user name error: " + user.error().text());
  if (user.error().is(models::kRecordNotFound)) return 0;
  return std::nullopt;
}

void tell(Session& s, const bot::playerlist::Entry& e, std::string_view text) {
  const TellTarget to{e.ID, e.Name, s.players->NameShared(e.Name, e.ID)};
  const int level = s.player->PermissionLevel();
  std::optional<std::string> cmd = tellCommand(s.player->ServerBrand(), level, s.client->Name, to, text);
  if (!cmd) {
    logging::WithField("player", e.Name)
        .Warn(level < 2 && to.nameShared
                  ? "another player has this name but for letter case: without permission level 2 a notice "
                    "cannot reach one of them alone, so none is sent"
                  : "the notice would make a command longer than the server reads: it is not sent");
    return;
  }
  if (base::Error err = s.lane->Command(std::move(*cmd)); !err.ok()) {
    logging::Error("send msg to player error: " + err.text());
  }
}

void kick(Session& s, const pk::UUID& id) {
  // Asked when the kick is due, not when its timer was set.
  if (!s.canKick()) return;
  (void)s.lane->Command(kickCommand(s.player->ServerBrand(), id));
}

// A player worth a command: a real player (no NPC), not the bot, with a
// name a player can have.
bool isGatedPlayer(const Session& s, const bot::playerlist::Entry& e) {
  return !s.isBot(e.ID) && !isNPC(e.ID) && chatline::ValidPlayerName(e.Name);
}

// Runs `decide` on the session's lane once `lookup` has run on its lookups'
// thread with their store; nothing when the session is gone by then.
template <class Lookup, class Decide>
bool lookUpThen(Session& s, Lookup lookup, Decide decide) {
  return s.lookups->Run([weak = s.weak_from_this(), lookup = std::move(lookup),
                         decide = std::move(decide)](::utils::database::DB& store) {
    auto found = lookup(store);
    std::shared_ptr<Session> alive = weak.lock();
    if (!alive) return;
    alive->lane->After(std::chrono::seconds(0),
                       [&s = *alive, found = std::move(found), decide] { decide(s, found); });
  });
}

// On the lane, with the store's answer: the player, if still there, is told
// and, where the status says so, kicked later if still there.
void gateDecide(Session& s, const pk::UUID& id, std::optional<int64_t> status) {
  if (!status) return;
  std::optional<bot::playerlist::Entry> e = s.players->ByID(id);
  if (!e) return;  // gone meanwhile
  GateAction action = gateAction(*status);
  tell(s, *e, action.notice);
  if (action.kickAfterSeconds < 0) return;
  s.lane->After(std::chrono::seconds(action.kickAfterSeconds), [&s, uuid = e->ID] {
    if (!s.players->ByID(uuid)) return;  // gone already
    kick(s, uuid);
  });
}

void gateAct(Session& s, const std::string& name, const std::optional<pk::UUID>& id) {
  std::optional<bot::playerlist::Entry> e = id ? s.players->ByID(*id) : s.players->ByName(name);
  if (!e) {
    // Only the tab list gives a UUID; a name alone is never a target.
    logging::WithField("player", name).Info("the joined player is not in the tab list: no command names them");
    return;
  }
  if (!isGatedPlayer(s, *e)) return;
  lookUpThen(
      s, [player = e->Name](::utils::database::DB& store) { return statusOf(store, player); },
      [uuid = e->ID](Session& s, std::optional<int64_t> status) { gateDecide(s, uuid, status); });
}

// The players of one kick run that have no live binding, in the order
// given. A player the store could not say anything about stays: the next
// run decides again.
std::vector<pk::UUID> unboundOf(::utils::database::DB& store, const std::vector<bot::playerlist::Entry>& players) {
  std::vector<pk::UUID> unbound;
  for (const bot::playerlist::Entry& e : players) {
    base::Result<models::User> user = models::GetUserByMCName(store, e.Name);
    if (user && user->Status == models::StatusBound) continue;
    if (!user && !user.error().is(models::kRecordNotFound)) {
      logging::WithField("player", e.Name).Error("get user name error: " + user.error().text());
      continue;
    }
    unbound.push_back(e.ID);
  }
  return unbound;
}

void kickStep(Session& s, std::shared_ptr<const std::vector<pk::UUID>> ids, size_t next) {
  // At most one kick a step, of a player still in the tab list.
  while (next < ids->size()) {
    const pk::UUID& id = (*ids)[next++];
    std::optional<bot::playerlist::Entry> e = s.players->ByID(id);
    if (!e || !isGatedPlayer(s, *e)) continue;
    kick(s, id);
    break;
  }
  if (next < ids->size() && s.canKick()) {
    s.lane->After(kKickStep, [&s, ids = std::move(ids), next] { kickStep(s, ids, next); });
  } else {
    s.kickRunGoing = false;
  }
}

void kickRun(Session& s) {
  s.lane->After(kKickPeriod, [&s] { kickRun(s); });
  if (s.kickRunGoing) {
    logging::Info("the previous kick run is still going: this one is skipped");
    return;
  }
  if (!s.canKick()) return;
  std::vector<bot::playerlist::Entry> players = s.players->Entries();
  std::erase_if(players, [&](const bot::playerlist::Entry& e) { return !isGatedPlayer(s, e); });
  if (players.empty()) return;
  s.kickRunGoing = lookUpThen(
      s,
      [players = std::move(players)](::utils::database::DB& store) {
        return std::make_shared<const std::vector<pk::UUID>>(unboundOf(store, players));
      },
      [](Session& s, const std::shared_ptr<const std::vector<pk::UUID>>& unbound) { kickStep(s, unbound, 0); });
}

}  // namespace

void startGate(Session& s, std::string name, std::optional<pk::UUID> id) {
  // The wait gives the tab-list entry time to arrive when the join line came first.
  s.lane->After(std::chrono::seconds(3), [&s, name = std::move(name), id] { gateAct(s, name, id); });
}

void startKickRuns(Session& s) {
  // Even the first run goes through the lane, since the caller is on the game loop.
  s.lane->After(std::chrono::seconds(0), [&s] { kickRun(s); });
}

}  // namespace services::mc
