#include "bot/playerlist/playerlist.h"

#include "text/fold.h"

#include "bot/client.h"
#include "data/packetid/packetid.h"
#include "net/packet/composite.h"

namespace bot::playerlist {

using net::packet::IOResult;
using net::packet::Reader;

std::vector<std::string> PlayerList::Names() const {
  std::lock_guard lock(Mu);
  std::vector<std::string> names;
  names.reserve(PlayerInfos.size());
  for (const auto& [id, info] : PlayerInfos) names.push_back(info->GameProfile.Name);
  return names;
}

std::vector<Entry> PlayerList::Entries() const {
  std::lock_guard lock(Mu);
  std::vector<Entry> entries;
  entries.reserve(PlayerInfos.size());
  for (const auto& [id, info] : PlayerInfos) entries.push_back(Entry{id, info->GameProfile.Name, info->Listed});
  return entries;
}

std::optional<Entry> PlayerList::ByID(const net::packet::UUID& id) const {
  std::lock_guard lock(Mu);
  auto it = PlayerInfos.find(id);
  if (it == PlayerInfos.end()) return std::nullopt;
  return Entry{id, it->second->GameProfile.Name, it->second->Listed};
}

std::optional<Entry> PlayerList::ByName(std::string_view name) const {
  std::lock_guard lock(Mu);
  std::optional<Entry> folded;
  for (const auto& [id, info] : PlayerInfos) {
    const std::string& n = info->GameProfile.Name;
    if (n == name) return Entry{id, n, info->Listed};
    if (!folded && text::EqualASCIIFold(n, name)) folded = Entry{id, n, info->Listed};
  }
  return folded;
}

std::vector<net::packet::UUID> PlayerList::IDs() const {
  std::lock_guard lock(Mu);
  std::vector<net::packet::UUID> ids;
  ids.reserve(PlayerInfos.size());
  for (const auto& [id, info] : PlayerInfos) ids.push_back(id);
  return ids;
}

void PlayerList::Clear() {
  std::lock_guard lock(Mu);
  PlayerInfos.clear();
}

bool PlayerList::NameShared(std::string_view name, const net::packet::UUID& except) const {
  std::lock_guard lock(Mu);
  for (const auto& [id, info] : PlayerInfos) {
    if (id != except && text::EqualASCIIFold(info->GameProfile.Name, name)) return true;
  }
  return false;
}

bool LoginListTracker::Update(bool holdsSelf) {
  if (state_ == State::Closed) return false;
  if (holdsSelf) state_ = State::OwnSeen;
  return true;
}

void LoginListTracker::Other(bool keepAlive) {
  if (state_ == State::OwnSeen || keepAlive) state_ = State::Closed;
}

base::Error PlayerList::applyActions(uint8_t actions, PlayerInfo& info, const net::packet::UUID& id,
                                     Reader& r) {
  if (actions & kAddPlayer) {
    net::packet::String name;
    std::vector<yggdrasil::user::Property> props;
    if (IOResult res = name.ReadFrom(r); !res.ok()) return res.err;
    if (IOResult res = net::packet::Ary(props).ReadFrom(r); !res.ok()) return res.err;
    info.GameProfile.ID = id;
    info.GameProfile.Name = std::move(name);
    info.GameProfile.Properties = std::move(props);
  }
  if (actions & kInitializeChat) {
    net::packet::Boolean present;
    if (IOResult res = present.ReadFrom(r); !res.ok()) return res.err;
    if (present) {
      auto s = std::make_shared<chat::sign::Session>();
      if (IOResult res = s->ReadFrom(r); !res.ok()) return res.err;
      s->InitValidate();
      info.ChatSession = std::move(s);
    } else {
      info.ChatSession.reset();
    }
  }
  if (actions & kUpdateGameMode) {
    net::packet::VarInt v;
    if (IOResult res = v.ReadFrom(r); !res.ok()) return res.err;
    info.Gamemode = v;
  }
  if (actions & kUpdateListed) {
    net::packet::Boolean v;
    if (IOResult res = v.ReadFrom(r); !res.ok()) return res.err;
    info.Listed = v;
  }
  if (actions & kUpdateLatency) {
    net::packet::VarInt v;
    if (IOResult res = v.ReadFrom(r); !res.ok()) return res.err;
    info.Latency = v;
  }
  if (actions & kUpdateDisplayName) {
    net::packet::Boolean present;
    if (IOResult res = present.ReadFrom(r); !res.ok()) return res.err;
    if (present) {
      auto m = std::make_shared<chat::Message>();
      if (IOResult res = m->ReadFrom(r); !res.ok()) return res.err;
      info.DisplayName = std::move(m);
    } else {
      info.DisplayName.reset();
    }
  }
  return {};
}

base::Error PlayerList::handlePlayerInfoUpdatePacket(const net::packet::Packet& p) {
  Reader r(p.Data);
  uint8_t actions = 0;
  if (base::Error e = r.ReadByte(actions); !e.ok()) return e;
  net::packet::VarInt n;
  if (IOResult res = n.ReadFrom(r); !res.ok()) return res.err;

  // Only updates that add players or list them can tell of a join.
  const bool watch = onAdded_ && (actions & (kAddPlayer | kUpdateListed)) != 0;
  const net::packet::UUID self = self_ ? self_() : net::packet::UUID{};
  bool holdsSelf = false;
  added_.clear();
  {
    std::lock_guard lock(Mu);
    for (int32_t i = 0; i < n.V; ++i) {
      net::packet::UUID id;
      if (IOResult res = id.ReadFrom(r); !res.ok()) return res.err;
      holdsSelf = holdsSelf || id == self;
      std::shared_ptr<PlayerInfo>& slot = PlayerInfos[id];
      const bool created = !slot;
      if (created) slot = std::make_shared<PlayerInfo>();
      const bool wasListed = slot->Listed;
      if (base::Error e = applyActions(actions, *slot, id, r); !e.ok()) return e;
      if (watch && ((created && (actions & kAddPlayer)) || (!wasListed && slot->Listed))) {
        added_.push_back(Entry{id, slot->GameProfile.Name, slot->Listed});
      }
    }
  }
  const bool first = loginList_.Update(holdsSelf);
  if (watch && (!added_.empty() || first)) onAdded_(added_, first);
  return {};
}

base::Error PlayerList::handleLoginPacket(const net::packet::Packet&) {
  // The vanilla client keeps its list across a login and leaves clearing it
  // to the proxy (which removes every entry first); a list that starts empty
  // shows the new server's players whatever the proxy does.
  Clear();
  loginList_.Restart();
  return {};
}

void PlayerList::observe(const net::packet::Packet& p) {
  if (p.ID == data::packetid::ClientboundPlayerInfoUpdate || !loginList_.Open()) return;
  loginList_.Other(p.ID == data::packetid::ClientboundKeepAlive);
}

base::Error PlayerList::handlePlayerInfoRemovePacket(const net::packet::Packet& p) {
  if (base::Error e = p.Scan(net::packet::Ary(removeBuf_)); !e.ok()) return e;
  removed_.clear();
  {
    std::lock_guard lock(Mu);
    for (const net::packet::UUID& id : removeBuf_) {
      if (PlayerInfos.erase(id) > 0 && onRemoved_) removed_.push_back(id);
    }
  }
  if (!removed_.empty()) onRemoved_(removed_);
  return {};
}

std::shared_ptr<PlayerList> New(bot::Client& c) {
  auto pl = std::make_shared<PlayerList>();
  // The client outlives the list's handlers, which it owns.
  pl->SetSelf([&c] { return c.UUID; });
  c.Events.generic.push_back(PacketHandler{data::packetid::ClientboundPacketID{}, kHandlerPriority,
                                           [pl](const net::packet::Packet& p) {
                                             pl->observe(p);
                                             return base::Error();
                                           }});
  c.Events.AddListener(
      PacketHandler{data::packetid::ClientboundLogin, kHandlerPriority,
                    [pl](const net::packet::Packet& p) { return pl->handleLoginPacket(p); }},
      PacketHandler{data::packetid::ClientboundPlayerInfoUpdate, kHandlerPriority,
                    [pl](const net::packet::Packet& p) { return pl->handlePlayerInfoUpdatePacket(p); }},
      PacketHandler{data::packetid::ClientboundPlayerInfoRemove, kHandlerPriority,
                    [pl](const net::packet::Packet& p) { return pl->handlePlayerInfoRemovePacket(p); }});
  return pl;
}

}  // namespace bot::playerlist
