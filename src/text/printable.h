// Which code points are shown as they are when a text is quoted for an error
// or a log line.
#pragma once

namespace text {

// True for letters, marks, numbers, punctuation, symbols and the ASCII blank;
// false for controls, format characters, every separator but the ASCII blank,
// private use, surrogates, non-characters and unassigned code points (after
// the Unicode version named in printable_ranges.inc).
bool IsPrintable(char32_t cp);

}  // namespace text
