#include "text/integer.h"

namespace text {
namespace {

unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 99;
}

}  // namespace

base::Result<uint64_t> ParsePrefixedUnsigned(std::string_view s, uint64_t max) {
  const base::Error syntax("invalid syntax", &kInvalidSyntax);
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // a bare leading 0; the 0 itself counts as a digit
    }
  }
  uint64_t v = 0;
  bool overflow = false;
  bool underscoreAllowed = prefixed;
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!underscoreAllowed) return syntax;
      underscoreAllowed = false;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= base) return syntax;
    underscoreAllowed = anyDigit = true;
    // Past the limit the rest is still read, so that a syntax error wins.
    if (overflow) continue;
    if (d > max || v > (max - d) / base) {
      overflow = true;
      continue;
    }
    v = v * base + d;
  }
  if (!anyDigit || s.back() == '_') return syntax;
  if (overflow) return base::Error("value out of range", &kOutOfRange);
  return v;
}

}  // namespace text
