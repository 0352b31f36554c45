#include "text/fold.h"

#include "text/utf8.h"

namespace text {
namespace {

// The lower-case partner that a code point folds to.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x212A) return 'k';   // KELVIN SIGN
  if (r == 0x17F) return 's';    // LATIN SMALL LETTER LONG S
  if (r == 0x212B) return 0xE5;  // ANGSTROM SIGN
  if (r == 0xB5) return 0x3BC;   // MICRO SIGN
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149) {
    bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (oddUpper) return (r & 1) ? r + 1 : r;
    return (r & 1) ? r : r + 1;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x460 && r <= 0x4FF && !(r >= 0x482 && r <= 0x489)) return r | 1;
  return r;
}

// The code point at s[i] and its length; an invalid byte is U+FFFD, length 1.
size_t runeAt(std::string_view s, size_t i, char32_t& r) {
  size_t n = DecodeUTF8(s, i, r);
  if (n == 0) r = kReplacement, n = 1;
  return n;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    i += runeAt(a, i, ra);
    j += runeAt(b, j, rb);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

bool EqualASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace text
