#include "text/quote.h"

#include "text/printable.h"
#include "text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view prefix, char32_t v, int digits) {
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

// The short escape of an ASCII control, or 0 when it has none.
char shortEscape(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, char delim) {
  out.push_back(delim);
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (cp == static_cast<unsigned char>(delim) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (char e = cp < 0x80 ? shortEscape(c) : 0) {
      out.push_back('\\');
      out.push_back(e);
    } else if (cp < 0x80) {
      appendHex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      appendHex(out, "\\u", cp, 4);
    } else {
      appendHex(out, "\\U", cp, 8);
    }
    i += len;
  }
  out.push_back(delim);
}

std::string Quote(std::string_view s, char delim) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, delim);
  return out;
}

}  // namespace text
