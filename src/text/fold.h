// Comparison of texts without regard to letter case.
#pragma once

#include <string_view>

namespace text {

// True when a and b are equal after simple case folding of each code point
// (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters, and the
// signs that fold into them: KELVIN SIGN, ANGSTROM SIGN, MICRO SIGN, LONG S).
// A byte that is not valid UTF-8 compares as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// True when a and b are equal once ASCII letters are folded; every other
// byte compares as it is (player names: the game ignores their case).
bool EqualASCIIFold(std::string_view a, std::string_view b);

}  // namespace text
