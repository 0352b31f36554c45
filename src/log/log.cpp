#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace logging {
namespace {

const auto processStart = std::chrono::steady_clock::now();

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view line) {
  std::lock_guard lock(writeMutex());
  writeAll(STDERR_FILENO, line);
}

[[noreturn]] void endAbnormally(std::string_view msg) {
  std::string diag;
  diag.reserve(msg.size() + 16);
  diag.append("panic: ").append(msg).append("\n");
  emit(diag);
  std::_Exit(2);
}

struct LocalTime {
  struct tm tm;
  long nanos;
};

LocalTime localTime(Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long rem = static_cast<long>(ns % 1'000'000'000);
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  LocalTime lt{};
  localtime_r(&secs, &lt.tm);
  lt.nanos = rem;
  return lt;
}

bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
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
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Non-ASCII code points that are not shown as they are: controls, separators
// other than the ASCII blank, format characters, private use, non-characters.
bool printable(char32_t cp) {
  if (cp < 0xA1) return false;  // C1 controls and U+00A0
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decodeUTF8(s, i, cp);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

std::vector<const Field*> sortedFields(const std::vector<Field>& fields) {
  std::vector<const Field*> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  return out;
}

int colour(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

void writeStructured(Level level, std::string_view msg, const std::vector<Field>& fields) {
  if (level > Level::Info) return;
  std::string line;
  if (::isatty(STDERR_FILENO)) {
    line = formatTerminal(level, msg, fields, std::chrono::steady_clock::now() - processStart);
  } else {
    line = formatText(level, msg, fields, Clock::now());
  }
  emit(line);
}

}  // namespace

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void appendValue(std::string& out, std::string_view v) {
  if (std::all_of(v.begin(), v.end(), [](char c) { return bareChar(static_cast<unsigned char>(c)); })) {
    out.append(v);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t len = decodeUTF8(v, i, cp);
      if (len == 0) {
        out.append("\\x").push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        ++i;
      } else if (printable(cp)) {
        out.append(v.substr(i, len));
        i += len;
      } else {
        bool big = cp > 0xFFFF;
        out.append(big ? "\\U" : "\\u");
        for (int shift = big ? 28 : 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string formatText(Level level, std::string_view msg, const std::vector<Field>& fields,
                       Clock::time_point when) {
  LocalTime lt = localTime(when);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &lt.tm);
  std::string_view ts(stamp, n);
  std::string zone;
  long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 32);
  out.append("time=");
  appendValue(out, fmt::format("{}{}", ts, zone));
  out.append(" level=").append(levelName(level));
  if (!msg.empty()) {
    out.append(" msg=");
    appendValue(out, msg);
  }
  for (const Field* f : sortedFields(fields)) {
    out.push_back(' ');
    out.append(f->key).push_back('=');
    appendValue(out, f->value);
  }
  out.push_back('\n');
  return out;
}

std::string formatTerminal(Level level, std::string_view msg, const std::vector<Field>& fields,
                           std::chrono::nanoseconds elapsed) {
  int c = colour(level);
  std::string name(levelName(level).substr(0, 4));
  for (char& ch : name) ch = static_cast<char>(ch - 'a' + 'A');
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] ", c, name, secs);
  out.append(msg);
  for (size_t n = runeCount(msg); n < 44; ++n) out.push_back(' ');
  for (const Field* f : sortedFields(fields)) {
    out.append(fmt::format(" \x1b[{}m{}\x1b[0m=", c, f->key));
    appendValue(out, f->value);
  }
  out.push_back('\n');
  return out;
}

std::string formatPlain(std::string_view msg, Clock::time_point when) {
  LocalTime lt = localTime(when);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &lt.tm);
  std::string out;
  out.reserve(n + msg.size() + 1);
  out.append(stamp, n).append(msg);
  if (msg.empty() || msg.back() != '\n') out.push_back('\n');
  return out;
}

void Print(std::string_view msg) { emit(formatPlain(msg, Clock::now())); }

void Fatal(std::string_view msg) {
  Print(msg);
  std::_Exit(1);
}

void Panic(std::string_view msg) {
  Print(msg);
  endAbnormally(msg);
}

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  for (auto& f : e.fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      return e;
    }
  }
  e.fields_.push_back({std::move(key), std::move(value)});
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (level == Level::Panic) Panic(msg);
  if (level == Level::Fatal) Fatal(msg);
  writeStructured(level, msg, fields_);
}

void Entry::Panic(std::string_view msg) const {
  writeStructured(Level::Panic, msg, fields_);
  endAbnormally(msg);
}

void Entry::Fatal(std::string_view msg) const {
  writeStructured(Level::Fatal, msg, fields_);
  std::_Exit(1);
}

}  // namespace logging
