// The player list: a mirror of the server's tab list, one entry per player
// the server announced, keyed by UUID. The game task changes it through two
// packet handlers; other tasks read it under its lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "chat/message.h"
#include "chat/sign/message.h"
#include "net/packet/packet.h"
#include "yggdrasil/user/property.h"

namespace bot {
class Client;
}

namespace bot::playerlist {

struct GameProfile {
  net::packet::UUID ID{};
  std::string Name;
  std::vector<yggdrasil::user::Property> Properties;
};

struct PlayerInfo {
  playerlist::GameProfile GameProfile;
  std::shared_ptr<chat::sign::Session> ChatSession;  // none until announced
  int32_t Gamemode = 0;
  int32_t Latency = 0;
  bool Listed = false;
  std::shared_ptr<const chat::Message> DisplayName;  // none unless set
};

struct UUIDHash {
  size_t operator()(const net::packet::UUID& u) const {
    uint64_t a, b;
    std::memcpy(&a, u.data(), 8);
    std::memcpy(&b, u.data() + 8, 8);
    return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull >> 7);
  }
};

// Bits of the action set of a player-info update, in the order the actions
// are applied.
enum Action : uint8_t {
  kAddPlayer = 0x01,
  kInitializeChat = 0x02,
  kUpdateGameMode = 0x04,
  kUpdateListed = 0x08,
  kUpdateLatency = 0x10,
  kUpdateDisplayName = 0x20,
};

// What other tasks need of one entry, copied out under the lock.
struct Entry {
  net::packet::UUID ID{};
  std::string Name;
  bool Listed = false;
};

// The entries an update packet added to the list, or made listed, after the
// packet was applied; `first` is true while the packet belongs to the list
// the server sends at the bot's login (those already in, who are no joins).
using AddedListener = std::function<void(const std::vector<Entry>& added, bool first)>;

// Where the list the server sends at a login ends. Servers send it in their
// own orders: vanilla sends those already in (one packet), then the bot's own
// entry; Paper the own entry first, then the others in one packet; Spigot the
// others one packet each, then the own entry twice. Every order sends it
// without a packet of another kind in between, and sends the world's state
// (border, time, spawn) right after. So the login's list is every update
// before the bot's own entry and the run of updates straight after it; the
// first packet of another kind after the own entry ends it (as does the
// first keep-alive, should a server never list the bot).
class LoginListTracker {
 public:
  // A login packet: the next updates belong to a new login's list.
  void Restart() { state_ = State::Open; }
  // A player-info update that holds the bot's own entry or not: true when it
  // belongs to the login's list.
  bool Update(bool holdsSelf);
  // A packet of any other kind (not a player-info update).
  void Other(bool keepAlive);
  bool Open() const { return state_ != State::Closed; }

 private:
  enum class State { Open, OwnSeen, Closed };
  State state_ = State::Open;
};

class PlayerList {
 public:
  // Entries stay valid after removal for whoever still holds them.
  std::unordered_map<net::packet::UUID, std::shared_ptr<PlayerInfo>, UUIDHash> PlayerInfos;
  // Guards PlayerInfos and its entries. The game task's handlers take it while
  // they change anything; readers on other tasks hold it for a whole walk and
  // copy out what they need before releasing it.
  mutable std::mutex Mu;

  // The names of every entry, copied under the lock (in no particular order).
  std::vector<std::string> Names() const;
  // Every entry, copied under the lock (in no particular order).
  std::vector<Entry> Entries() const;
  // The entry with this UUID, if the list has it.
  std::optional<Entry> ByID(const net::packet::UUID& id) const;
  // The entry with this name: the exact name first, else one equal but for
  // the case of ASCII letters, as servers compare names.
  std::optional<Entry> ByName(std::string_view name) const;
  // Every UUID in the list.
  std::vector<net::packet::UUID> IDs() const;
  // Empties the list (the session it mirrors has ended).
  void Clear();
  // True when another entry than `except` has this name but for the case of
  // ASCII letters: a server that looks names up may take either.
  bool NameShared(std::string_view name, const net::packet::UUID& except) const;
  // The bot's own UUID, to find its entry in the login's list; set it before
  // the game starts (New does, from the client).
  void SetSelf(std::function<net::packet::UUID()> self) { self_ = std::move(self); }
  // Called on the game task, outside the lock; set it before the session
  // starts.
  void OnAdded(AddedListener fn) { onAdded_ = std::move(fn); }
  // Called on the game task, outside the lock, with the UUIDs a remove
  // packet named that were in the list.
  void OnRemoved(std::function<void(const std::vector<net::packet::UUID>&)> fn) { onRemoved_ = std::move(fn); }

  // ClientboundPlayerInfoUpdate: applies the action set to each entry,
  // creating unknown entries. A decoding error is returned unchanged; entries
  // and actions handled before it keep their changes.
  base::Error handlePlayerInfoUpdatePacket(const net::packet::Packet& p);
  // ClientboundPlayerInfoRemove: removes the listed UUIDs; unknown ones are
  // ignored.
  base::Error handlePlayerInfoRemovePacket(const net::packet::Packet& p);
  // ClientboundLogin, also in the middle of play (a proxy moved the bot to
  // another server): a new world, whose list starts empty and whose login
  // list follows.
  base::Error handleLoginPacket(const net::packet::Packet& p);
  // Every packet: the end of the login's list.
  void observe(const net::packet::Packet& p);

 private:
  base::Error applyActions(uint8_t actions, PlayerInfo& info, const net::packet::UUID& id,
                           net::packet::Reader& r);
  std::vector<net::packet::UUID> removeBuf_;
  AddedListener onAdded_;
  std::function<void(const std::vector<net::packet::UUID>&)> onRemoved_;
  std::vector<net::packet::UUID> removed_;
  std::vector<Entry> added_;
  LoginListTracker loginList_;
  std::function<net::packet::UUID()> self_;
};

inline constexpr int kHandlerPriority = 64;

// A new, empty list whose two handlers are registered on the client with
// priority 64. The handlers share ownership of the list.
std::shared_ptr<PlayerList> New(bot::Client& c);

}  // namespace bot::playerlist
