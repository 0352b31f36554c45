#include "services/chatline/talk.h"

#include "text/utf8.h"

namespace services::chatline {
namespace {

bool removed(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == U'§'; }

// The longest prefix of s that has at most `limit` bytes and ends at a
// character boundary (s is valid UTF-8: it was cleaned).
size_t fitting(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Clean(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    char32_t cp;
    size_t n = text::DecodeUTF8(line, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (cp == '\t') {
      out.push_back(' ');
    } else if (!removed(cp)) {
      out.append(line.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string SenderName(std::string_view userName, std::string_view firstName, std::string_view lastName) {
  std::string name;
  if (!userName.empty()) {
    name = Clean(userName);
  } else {
    name = Clean(firstName);
    std::string last = Clean(lastName);
    if (!last.empty()) name += " " + last;
  }
  name.resize(fitting(name, kMaxNameBytes));
  return name;
}

Lines Split(std::string_view name, std::string_view text) {
  Lines out;
  const std::string prefix = std::string(name) + ": ";
  // SenderName keeps the prefix far below the limit; a longer one still
  // leaves a few bytes per line.
  const size_t room = prefix.size() + 4 <= kMaxLineBytes ? kMaxLineBytes - prefix.size() : 4;
  auto add = [&](std::string_view part) {
    if (out.lines.size() == kMaxLines) {
      out.truncated = true;
      return false;
    }
    std::string line = prefix;
    line.append(part);
    out.lines.push_back(std::move(line));
    return true;
  };

  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string cleaned = Clean(text.substr(start, end - start));
    std::string_view rest = trimBlanks(cleaned);
    while (!rest.empty()) {
      size_t cut = fitting(rest, room);
      if (cut < rest.size()) {
        // Break at the last blank that fits, unless the line has none.
        size_t blank = rest.substr(0, cut + 1).rfind(' ');
        if (blank != std::string_view::npos && blank > 0) cut = blank;
      }
      if (!add(trimBlanks(rest.substr(0, cut)))) return out;
      rest = trimBlanks(rest.substr(cut));
    }
    if (end == text.size()) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

}  // namespace services::chatline
