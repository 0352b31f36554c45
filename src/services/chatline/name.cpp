/*
 * Decides by byte value whether a name can be a player's, and matches names.
 */
#include "services/chatline/name.h"

#include "text/fold.h"

namespace services::chatline {

bool ValidPlayerName(std::string_view name) {
  if (name.empty() || name.size() > 16) return false;
  for (char c : name) {
    // Bytes from 0x80 up fail too: below ' ' where char is signed, above '~' where it is not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool SamePlayer(std::string_view a, std::string_view b) { return text::EqualASCIIFold(a, b); }

}  // namespace services::chatline
