// Player names as a game server accepts them.
#pragma once

#include <string_view>

namespace services::chatline {

// 1 to 16 characters of printable ASCII without blanks: letters, digits, '_'
// and the prefixes that proxies for other editions put in front of names
// ('.', '*', ...). Anything else can never be the name of a player, so no
// binding, "tell" or "kick" is built from it.
bool ValidPlayerName(std::string_view name);

// Player names compared as the server does: ASCII letters ignoring case.
bool SamePlayer(std::string_view a, std::string_view b);

}  // namespace services::chatline
