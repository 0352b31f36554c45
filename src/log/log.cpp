#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "text/quote.h"
#include "text/utf8.h"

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

// Lines held back by threads inside a Hold, oldest first; guarded by
// writeMutex.
std::string& held() {
  static std::string h;
  return h;
}
// How many Holds of this thread are alive.
thread_local int holding = 0;

void writeHeldLocked() {
  std::string& h = held();
  writeAll(STDERR_FILENO, h);
  h.clear();
  // A burst's buffer is not kept for the quiet hours after it.
  if (h.capacity() > 2 * kMaxHeldBytes) h.shrink_to_fit();
}

void emit(std::string_view line) {
  std::lock_guard lock(writeMutex());
  std::string& h = held();
  if (holding > 0) {
    h.append(line);
    if (h.size() >= kMaxHeldBytes) writeHeldLocked();
    return;
  }
  if (h.empty()) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  h.append(line);
  writeHeldLocked();
}

[[noreturn]] void endAbnormally(std::string_view msg) {
  holding = 0;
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

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = text::DecodeUTF8(s, i, cp);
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
  text::AppendQuoted(out, v);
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

Hold::Hold() { ++holding; }

Hold::~Hold() {
  if (--holding == 0) FlushHeld();
}

void FlushHeld() {
  std::lock_guard lock(writeMutex());
  if (!held().empty()) writeHeldLocked();
}

void Fatal(std::string_view msg) {
  holding = 0;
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
  holding = 0;
  writeStructured(Level::Fatal, msg, fields_);
  std::_Exit(1);
}

}  // namespace logging
