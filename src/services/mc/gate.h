// The join gate's pieces: who has been gated in a session, the commands it
// sends, and which tab-list entries are players at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bot/playerlist/playerlist.h"
#include "net/packet/packet.h"

namespace services::mc {

// Who the gate has taken care of in one session, by UUID, so that each
// joining player is gated once whichever tells of the join first: the join
// line or the tab list's addition. A join line usually comes before the
// addition; its name waits here until the addition brings the UUID.
class GateMemory {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a join line's name waits for its tab-list entry.
  static constexpr Clock::duration kNameWait = std::chrono::seconds(30);

  // A tab-list entry added (or listed) during the session: true when a gate
  // must start for it, false when one runs already (by UUID, or by the name
  // of a join line that came first).
  bool ClaimListed(const net::packet::UUID& id, std::string_view name, Clock::time_point now = Clock::now());
  // A join line for `name`; `listed` is the UUID the tab list has for that
  // name, if any. True when a gate must start.
  bool ClaimJoinLine(std::string_view name, const std::optional<net::packet::UUID>& listed,
                     Clock::time_point now = Clock::now());
  // An entry that was there before the bot: its tab-list entry is no join
  // (a join line for it still is).
  void Remember(const net::packet::UUID& id);
  // The player left: a later join is a new one.
  void Forget(const net::packet::UUID& id);
  // A new world (the bot moved to another server): nobody is known or gated.
  void Clear();

 private:
  void expire(Clock::time_point now);
  std::mutex mu_;
  std::unordered_set<net::packet::UUID, bot::playerlist::UUIDHash> gated_;
  std::unordered_set<net::packet::UUID, bot::playerlist::UUIDHash> known_;
  std::deque<std::pair<Clock::time_point, std::string>> names_;
};

// Servers of the Bukkit family (as their brand says) let plugins replace the
// vanilla commands with their own, which take names only; the vanilla ones
// are always there under "minecraft:". Plain vanilla has no namespaced
// commands.
bool bukkitFamily(std::string_view brand);

// A string argument as the server's command parser reads it: in double
// quotes, with '"' and '\\' escaped. A quoted argument is always a name,
// never a selector.
std::string quoteArgument(std::string_view s);

// The commands that name one player. The server's parser refuses a UUID
// where only players are taken (tell, kick, tellraw), and resolves a name to
// whichever player of that name but for letter case it finds first (vanilla:
// the first to join; the Bukkit family: the last). So a command reaches one
// player by UUID through "execute as <uuid> run ... @s", which needs
// permission level 2 ("execute"); it still runs with the bot's level. At top
// level the Bukkit family is given "minecraft:execute"; after "run" only the
// vanilla names parse.
//
// The longest command the server reads (ServerboundChatCommandPacket reads
// it with readUtf(256): UTF-16 units); a longer one disconnects the bot.
inline constexpr size_t kMaxCommandLength = 256;

// kick: "execute as <uuid> run kick @s" (kicking needs level 3 anyway).
std::string kickCommand(std::string_view brand, const net::packet::UUID& id);
// A private notice. With level 2 or more: "execute as <uuid> run tellraw @s
// <the game's whisper line>", which the player sees as a whisper from the
// bot (without its gray italics where they would make the command too
// long). Below: "tell \"<name>\" <text>", or nothing when another player in
// the list has the name but for letter case, since the server could pick
// either. Nothing, too, for a command over kMaxCommandLength.
struct TellTarget {
  net::packet::UUID id{};
  std::string_view name;
  bool nameShared = false;
};
std::optional<std::string> tellCommand(std::string_view brand, int permissionLevel, std::string_view botName,
                                       const TellTarget& to, std::string_view text);

// A UUID of version 2: the NPCs that plugins put in the tab list.
bool isNPC(const net::packet::UUID& id);
// A tab-list entry that shows a player: listed (not hidden), no NPC, with a
// name a player can have. The bot's own entry is one when the server lists
// it so.
bool isListedPlayer(const bot::playerlist::Entry& e);
// The names of the entries that show players, in the order given.
std::vector<std::string> listedPlayerNames(const std::vector<bot::playerlist::Entry>& entries);

// What the gate does for a binding status: the notice, and the seconds to
// wait before the kick (negative: no kick).
struct GateAction {
  std::string_view notice;
  int kickAfterSeconds;
};
GateAction gateAction(int64_t status);

}  // namespace services::mc
