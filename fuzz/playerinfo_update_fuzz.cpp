// The player-info-update payload through the player list's handler, twice
// over one list (so that the second pass updates entries the first created),
// then a walk of the names. Every entry the handler leaves must be whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bot/playerlist/playerlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bot::playerlist::PlayerList pl;
  net::packet::Packet p{58, std::vector<uint8_t>(data, data + size)};
  base::Error first = pl.handlePlayerInfoUpdatePacket(p);
  base::Error second = pl.handlePlayerInfoUpdatePacket(p);
  if (first.ok() != second.ok() || first.text() != second.text()) {
    std::fprintf(stderr, "the same payload gave '%s' then '%s'\n", first.text().c_str(), second.text().c_str());
    std::abort();
  }
  size_t names = 0;
  for (const std::string& n : pl.Names()) names += n.size();
  for (const auto& [id, info] : pl.PlayerInfos) {
    if (!info) std::abort();
    if (info->ChatSession && !info->ChatSession->Valid()) std::abort();
    if (info->DisplayName) names += info->DisplayName->ClearString().size();
  }
  (void)names;
  return 0;
}
