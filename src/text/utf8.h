// UTF-8 decoding and encoding, and lengths as other systems count them.
// This is the one UTF-8 decoder of the tree; everything that looks at code
// points goes through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] (i < s.size()) into cp and returns its
// length, 1 to 4. Returns 0, leaving cp unspecified, when the bytes there are
// not valid UTF-8: a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate or a value past U+10FFFF.
inline size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Appends the UTF-8 form of cp; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
inline void AppendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of s in UTF-16 code units, as Telegram counts a message: a code
// point past U+FFFF counts two, an invalid byte one (it arrives as U+FFFD).
inline size_t UTF16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      ++units, ++i;
      continue;
    }
    units += cp > 0xFFFF ? 2 : 1;
    i += n;
  }
  return units;
}

// The length of the valid UTF-8 prefix of s: s.size() when all of s is valid.
inline size_t ValidUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case: skip them without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

// s with every invalid byte replaced by U+FFFD (one per byte, as UTF16Length
// counts them), so that the result is valid UTF-8.
inline std::string ToValidUTF8(std::string_view s) {
  size_t valid = ValidUTF8Prefix(s);
  std::string out(s.substr(0, valid));
  if (valid == s.size()) return out;
  out.reserve(s.size() + 8);
  for (size_t i = valid; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      AppendUTF8(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace text
