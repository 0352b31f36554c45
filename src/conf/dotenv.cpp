#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "conf/dotenv.h"
#include "text/quote.h"

namespace conf {
namespace {

// Length of the blank at s[i] (space, tab, VT, FF, CR, U+0085, U+00A0), or 0.
size_t blankAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  char c = s[i];
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (c == '\xC2' && i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
  return 0;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (size_t n = blankAt(s, i)) i += n;
  return i;
}

bool nameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

bool refChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The 1-based number of the line that holds s[i].
size_t lineOf(std::string_view s, size_t i) {
  return 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(i, s.size())), '\n'));
}

// What is wrong where a variable name should end in = or :. The error names
// no text of the line: a line that does not parse may be a secret pasted
// alone. Only a punctuation mark, which no secret is made of alone, is shown.
std::string badName(std::string_view s, size_t i, bool noName) {
  if (i >= s.size() || s[i] == '\n') return noName ? "no variable name" : "no \"=\" after the variable name";
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (noName && (c == '=' || c == ':')) return fmt::format("\"{}\" with no variable name before it", static_cast<char>(c));
  if (i > 0 && blankAt(s, i - 1)) return "a blank inside the variable name (or no \"=\" after it)";
  if (c > 0x20 && c < 0x7f && !nameChar(c)) {
    return fmt::format("unexpected character \"{}\" in the variable name", static_cast<char>(c));
  }
  return "unexpected character in the variable name";
}

const std::string* lookup(const EnvVars& vars, std::string_view name) {
  for (const auto& [k, v] : vars) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Replaces $NAME and ${NAME} by the values set earlier in the file; \$ gives a
// literal dollar sign. In a double-quoted value `escapes` also turns \n, \r
// and a backslash before any other character into what they stand for, in
// the same pass, so that an escaped backslash before $ does not protect it.
std::string expand(std::string_view v, const EnvVars& vars, bool escapes) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == '$') {
        out.push_back('$');
        ++i;
        continue;
      }
      if (escapes) {
        out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
        ++i;
        continue;
      }
    }
    if (c == '$' && i + 1 < v.size()) {
      size_t start, end, next;
      if (v[i + 1] == '{') {
        start = i + 2;
        end = start;
        while (end < v.size() && refChar(v[end])) ++end;
        if (end == v.size() || v[end] != '}') {
          out.push_back(c);
          continue;
        }
        next = end + 1;
      } else {
        start = i + 1;
        end = start;
        while (end < v.size() && refChar(v[end])) ++end;
        if (end == start) {
          out.push_back(c);
          continue;
        }
        next = end;
      }
      if (const std::string* val = lookup(vars, v.substr(start, end - start))) out += *val;
      i = next - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void assign(EnvVars& vars, std::string name, std::string value) {
  for (auto& [k, v] : vars) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  vars.emplace_back(std::move(name), std::move(value));
}

}  // namespace

base::Result<EnvVars> ParseDotEnv(std::string_view text) {
  std::string src;
  src.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    src.push_back(text[i]);
  }
  std::string_view s = src;
  EnvVars vars;
  size_t i = 0;
  while (true) {
    // Blank space, blank lines and comment lines before the next statement.
    while (true) {
      i = skipBlanks(s, i);
      if (i < s.size() && s[i] == '\n') {
        ++i;
      } else if (i < s.size() && s[i] == '#') {
        size_t nl = s.find('\n', i);
        i = nl == std::string_view::npos ? s.size() : nl + 1;
      } else {
        break;
      }
    }
    if (i >= s.size()) break;

    if (s.substr(i, 6) == "export" && blankAt(s, i + 6)) i = skipBlanks(s, i + 6);

    size_t nameStart = i;
    while (i < s.size() && nameChar(static_cast<unsigned char>(s[i]))) ++i;
    std::string name(s.substr(nameStart, i - nameStart));
    i = skipBlanks(s, i);
    if (i >= s.size() || (s[i] != '=' && s[i] != ':') || name.empty()) {
      return base::errorf("line {}: {}", lineOf(s, i), badName(s, i, name.empty()));
    }
    i = skipBlanks(s, i + 1);

    std::string value;
    if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
      char q = s[i];
      size_t end = i + 1;
      while (end < s.size() && !(s[end] == q && s[end - 1] != '\\')) ++end;
      if (end >= s.size()) {
        return base::errorf("line {}: unterminated quoted value: no closing {} after the opening one", lineOf(s, i),
                            q == '"' ? "double quote" : "single quote");
      }
      std::string_view inner = s.substr(i + 1, end - i - 1);
      value = q == '\'' ? std::string(inner) : expand(inner, vars, true);
      // Whatever follows the closing quote on its line is ignored.
      size_t nl = s.find('\n', end + 1);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else {
      size_t end = i;
      while (end < s.size() && s[end] != '\n' && s[end] != '\r') ++end;
      std::string_view raw = s.substr(i, end - i);
      // An inline comment starts at the last '#' that follows a blank.
      for (size_t k = raw.size(); k-- > 1;) {
        if (raw[k] != '#') continue;
        bool afterBlank = raw[k - 1] == ' ' || raw[k - 1] == '\t' || raw[k - 1] == '\v' ||
                          raw[k - 1] == '\f' || raw[k - 1] == '\r' ||
                          (k >= 2 && raw[k - 2] == '\xC2' && (raw[k - 1] == '\x85' || raw[k - 1] == '\xA0'));
        if (afterBlank) {
          raw = raw.substr(0, k);
          break;
        }
      }
      // Blanks at both ends.
      size_t b = 0;
      while (size_t n = blankAt(raw, b)) b += n;
      raw.remove_prefix(b);
      while (!raw.empty()) {
        size_t n = raw.size();
        if (n >= 2 && raw[n - 2] == '\xC2' && (raw[n - 1] == '\x85' || raw[n - 1] == '\xA0')) {
          raw.remove_suffix(2);
        } else if (blankAt(raw, n - 1) == 1) {
          raw.remove_suffix(1);
        } else {
          break;
        }
      }
      value = expand(raw, vars, false);
      i = end;
      if (i < s.size()) ++i;
    }
    assign(vars, std::move(name), std::move(value));
  }
  return vars;
}

base::Error LoadDotEnv(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::errorf("conf: open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  int failed = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (failed != 0) return base::errorf("conf: read {}: {}", path, std::strerror(failed));
  auto vars = ParseDotEnv(text);
  if (!vars) return vars.error();
  for (const auto& [k, v] : *vars) {
    if (std::getenv(k.c_str()) != nullptr) continue;
    ::setenv(k.c_str(), v.c_str(), 0);
  }
  return {};
}

}  // namespace conf
