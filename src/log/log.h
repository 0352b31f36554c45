// The two loggers, both on standard error.
//
// Plain log: "YYYY/MM/DD hh:mm:ss message\n" in local time.
// Structured log: levelled entries with a message and sorted key=value fields;
// one line of key=value pairs when stderr is not a terminal, a coloured line
// when it is. Entries below Info are not written. Panic writes its line and
// then ends the process abnormally (exit status 2); Fatal exits with status 1.
//
// The namespace is `logging` because `log` is taken by ::log of <cmath>.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace logging {

// ---- plain log --------------------------------------------------------------

void Print(std::string_view msg);
template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Print(fmt::format(f, std::forward<A>(args)...));
}
// The line, then exit status 1.
[[noreturn]] void Fatal(std::string_view msg);
// The line, then an abnormal end with exit status 2.
[[noreturn]] void Panic(std::string_view msg);

// ---- held lines -------------------------------------------------------------
//
// A thread that may write many lines in a burst (the game loop during a chat
// flood) can hold its lines back instead of paying a system call for each,
// and write them with FlushHeld before it waits for more work. Held lines
// keep their place: a line from a thread that does not hold, and Fatal and
// Panic, write every held line first. Held lines are also written once
// kMaxHeldBytes wait, and when the holder's last Hold ends.

inline constexpr std::size_t kMaxHeldBytes = 32 * 1024;

// While it lives, the constructing thread's lines are held.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Writes every held line now; any thread may call it.
void FlushHeld();

// ---- structured log ---------------------------------------------------------

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view levelName(Level l);  // "panic", ..., "trace"

struct Field {
  std::string key;
  std::string value;
};

// An entry under construction: logging::WithError(err).Error("Close DB error").
class Entry {
 public:
  Entry() = default;
  Entry WithField(std::string key, std::string value) const;
  Entry WithError(const base::Error& err) const { return WithField("error", err.text()); }

  void Log(Level level, std::string_view msg) const;
  [[noreturn]] void Panic(std::string_view msg) const;
  [[noreturn]] void Fatal(std::string_view msg) const;
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warning, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Trace(std::string_view msg) const { Log(Level::Trace, msg); }

  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) const { Panic(fmt::format(f, std::forward<A>(a)...)); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

inline Entry WithError(const base::Error& err) { return Entry().WithError(err); }
inline Entry WithField(std::string key, std::string value) { return Entry().WithField(std::move(key), std::move(value)); }

inline void Error(std::string_view msg) { Entry().Error(msg); }
inline void Warn(std::string_view msg) { Entry().Warn(msg); }
inline void Info(std::string_view msg) { Entry().Info(msg); }
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) { Entry().Error(fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) { Entry().Warn(fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) { Entry().Info(fmt::format(f, std::forward<A>(a)...)); }
// Structured panic: the entry at level panic, then exit status 2.
[[noreturn]] inline void SPanic(std::string_view msg) { Entry().Panic(msg); }

// ---- formatting (exposed for tests and benchmarks) --------------------------

using Clock = std::chrono::system_clock;

// One structured entry as written when stderr is not a terminal, line feed included.
std::string formatText(Level level, std::string_view msg, const std::vector<Field>& fields,
                       Clock::time_point when);
// One structured entry as written on a terminal; `elapsed` is the time since
// the process started.
std::string formatTerminal(Level level, std::string_view msg, const std::vector<Field>& fields,
                           std::chrono::nanoseconds elapsed);
// One plain-log line.
std::string formatPlain(std::string_view msg, Clock::time_point when);
// A structured value, bare or in double quotes with escapes.
void appendValue(std::string& out, std::string_view value);

}  // namespace logging
