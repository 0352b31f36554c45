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
  const bool first = (actions & kAddPlayer) != 0 && !firstAddSeen_;
  if (actions & kAddPlayer) firstAddSeen_ = true;
  added_.clear();
  {
    std::lock_guard lock(Mu);
    for (int32_t i = 0; i < n.V; ++i) {
      net::packet::UUID id;
      if (IOResult res = id.ReadFrom(r); !res.ok()) return res.err;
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
  if (watch && (!added_.empty() || first)) onAdded_(added_, first);
  return {};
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
  c.Events.AddListener(
      PacketHandler{data::packetid::ClientboundPlayerInfoUpdate, kHandlerPriority,
                    [pl](const net::packet::Packet& p) { return pl->handlePlayerInfoUpdatePacket(p); }},
      PacketHandler{data::packetid::ClientboundPlayerInfoRemove, kHandlerPriority,
                    [pl](const net::packet::Packet& p) { return pl->handlePlayerInfoRemovePacket(p); }});
  return pl;
}

}  // namespace bot::playerlist
