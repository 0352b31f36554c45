/*
 * Checks the exact bytes that the logging functions write. The formatters are called directly with
 * a fixed time and zone, while real log calls run with standard error captured: in a forked child
 * on a pipe or pseudo-terminal, in this process through a swapped descriptor, or in a death test
 * when the call ends the process. Zone and StderrPipe change state shared by the whole process and
 * put it back in their destructors, so each must stay in scope for as long as the test depends on
 * it.
 */
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using logging::Level;

// Runs the test body with TZ set to a POSIX zone string.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied before setenv() runs, since the pointer from getenv() may no longer
    // be valid afterwards.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to an empty string, which the C
  // library would take as UTC. The tzset() call makes the restored zone take effect.
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value if TZ was unset when the object was made.
  std::optional<std::string> old_;
};

// 2024-03-05 06:07:09.5 UTC
const logging::Clock::time_point kWhen =
    logging::Clock::time_point(std::chrono::seconds(1709618829)) + 500ms;

// POSIX zone strings count hours west of UTC, so "CST-8" is +08:00 and "XXX+5:30" is -05:30, which
// turns 06:07:09 into 00:37:09. The half second in kWhen is cut, not rounded up. Fields come out
// sorted by key: b, a is written as a, b.
TEST(StructuredText, LineByteForByte) {
  struct Case {
    const char* tz;
    Level level;
    std::string msg;
    std::vector<logging::Field> fields;
    std::string want;
  } cases[] = {
      {"UTC0", Level::Error, "Close DB error", {{"error", "disk I/O error"}},
       "time=\"2024-03-05T06:07:09Z\" level=error msg=\"Close DB error\" error=\"disk I/O error\"\n"},
      {"CST-8", Level::Info, "hello", {},
       "time=\"2024-03-05T14:07:09+08:00\" level=info msg=hello\n"},
      {"XXX+5:30", Level::Warning, "", {{"b", "2"}, {"a", "1"}},
       "time=\"2024-03-05T00:37:09-05:30\" level=warning a=1 b=2\n"},
      {"UTC0", Level::Panic, "unable to open database fileInitializing DB Error", {},
       "time=\"2024-03-05T06:07:09Z\" level=panic msg=\"unable to open database fileInitializing DB Error\"\n"},
      {"UTC0", Level::Fatal, "x", {}, "time=\"2024-03-05T06:07:09Z\" level=fatal msg=x\n"},
  };
  for (const auto& c : cases) {
    // Made anew in each pass and destroyed at its end, so every case starts from the original
    // zone.
    Zone z(c.tz);
    EXPECT_EQ(logging::formatText(c.level, c.msg, c.fields, kWhen), c.want) << c.tz << " " << c.msg;
  }
}

TEST(StructuredText, ValueQuoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0bell\a", 9), "\"nul\\x00bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"key=value", "\"key=value\""},
      {"玩家加入了游戏", "\"玩家加入了游戏\""},
      {"致命错误：EOF", "\"致命错误：EOF\""},
      {"bad\xff utf8", "\"bad\\xff utf8\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // appendValue() adds to what is already there, so each case needs a fresh string.
    std::string out;
    logging::appendValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The message column is 44 characters wide: "Close DB error" has 14, so 30 spaces follow. The
// elapsed time is cut to whole seconds, 3700 ms giving 0003.
TEST(StructuredTerminal, LineByteForByte) {
  std::string padded = "Close DB error" + std::string(30, ' ');
  EXPECT_EQ(logging::formatTerminal(Level::Error, "Close DB error", {{"error", "database is locked"}}, 3700ms),
            "\x1b[31mERRO\x1b[0m[0003] " + padded + " \x1b[31merror\x1b[0m=\"database is locked\"\n");

  // Padding counts characters, not bytes.
  std::string chinese = "[小明] /bind Steve";
  // The text has 16 characters but 20 bytes, so padding by bytes would leave it four spaces short.
  // Four digits is only the least width of the seconds: 12345 is printed whole.
  EXPECT_EQ(logging::formatTerminal(Level::Info, chinese, {}, 12345s),
            "\x1b[36mINFO\x1b[0m[12345] " + chinese + std::string(44 - 16, ' ') + "\n");

  // A message longer than the column is not cut; fields are sorted.
  std::string longMsg(50, 'm');
  // Keys take the colour of the level, and values follow the same quoting as in the key=value
  // form.
  EXPECT_EQ(logging::formatTerminal(Level::Warning, longMsg, {{"z", "1"}, {"a", "x y"}}, 0s),
            "\x1b[33mWARN\x1b[0m[0000] " + longMsg + " \x1b[33ma\x1b[0m=\"x y\" \x1b[33mz\x1b[0m=1\n");
}

TEST(StructuredTerminal, LevelNamesAndColours) {
  struct Case {
    Level level;
    const char* name;
    const char* abbrev;
    int colour;
  } cases[] = {
      {Level::Panic, "panic", "PANI", 31}, {Level::Fatal, "fatal", "FATA", 31},
      {Level::Error, "error", "ERRO", 31}, {Level::Warning, "warning", "WARN", 33},
      {Level::Info, "info", "INFO", 36},   {Level::Debug, "debug", "DEBU", 37},
      {Level::Trace, "trace", "TRAC", 37},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::levelName(c.level), c.name);
    std::string line = logging::formatTerminal(c.level, "m", {}, 0s);
    // The first 13 characters are the colour sequence (5), the short level name (4) and the reset
    // sequence (4).
    EXPECT_EQ(line.substr(0, 13), fmt::format("\x1b[{}m{}\x1b[0m", c.colour, c.abbrev)) << c.name;
  }
}

// A line ends with exactly one line feed, whether or not the message already brought its own.
TEST(PlainLog, LineForm) {
  Zone z("CST-8");
  EXPECT_EQ(logging::formatPlain("Login success", kWhen), "2024/03/05 14:07:09 Login success\n");
  EXPECT_EQ(logging::formatPlain("Game start\n", kWhen), "2024/03/05 14:07:09 Game start\n");
  EXPECT_EQ(logging::formatPlain("", kWhen), "2024/03/05 14:07:09 \n");
}

// Runs `body` in a child whose stderr is the write end of a pipe, or the slave
// side of a pseudo-terminal; returns what the child wrote and its wait status.
struct ChildOutput {
  std::string out;
  // The raw value from waitpid(), to be read with WIFEXITED and the like, not compared with an
  // exit code.
  int status = 0;
};

// Blocks until every write end is closed, so the caller must first close its own copy.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EOF, or EIO from a pty master once the child is gone
    }
  }
  return out;
}

template <class F>
ChildOutput inChildOnPipe(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    body();
    // Leaves without exit handlers or static destructors, so the child neither runs the rest of
    // the test program nor writes out buffered output it inherited from the parent.
    std::_Exit(0);
  }
  ::close(fds[1]);
  ChildOutput r;
  // Reads before waiting. A child that fills the pipe stops until someone reads, so calling
  // waitpid() first could hang both processes.
  r.out = drain(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

template <class F>
ChildOutput inChildOnTerminal(F body) {
  int master = -1;
  // The child gets the slave side as standard input, output and error, so anything it prints to
  // standard output is captured too.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  EXPECT_GT(pid, 0);
  ChildOutput r;
  r.out = drain(master);
  ::close(master);
  ::waitpid(pid, &r.status, 0);
  return r;
}

// MatchesRegex has to match the whole output, so a debug or trace line that got through would fail
// the test. Structured and plain lines share standard error and keep the order of the calls.
TEST(StructuredLog, NotATerminalWritesKeyValueLine) {
  auto r = inChildOnPipe([] {
    logging::WithError(base::Error("database is locked")).Error("Close DB error");
    logging::Info("");
    logging::Entry().Debug("hidden debug");
    logging::Entry().Trace("hidden trace");
    logging::Print("Login success");
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_THAT(r.out, testing::MatchesRegex(
                         "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\" "
                         "level=error msg=\"Close DB error\" error=\"database is locked\"\n"
                         "time=\"[^\"]+\" level=info\n"
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Login success\n"));
}

TEST(StructuredLog, TerminalWritesColouredLine) {
  auto start = std::chrono::steady_clock::now();
  auto r = inChildOnTerminal([] {
    logging::WithError(base::Error("get user name error: record not found")).Error("登录失败");
    logging::Entry().Debug("hidden");
  });
  // Covers the child's run only; the 300 seconds added below have to allow for whatever this
  // process did earlier.
  auto elapsedBound = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(WIFEXITED(r.status));
  // The terminal turns each line feed into CR LF.
  const std::string head = "\x1b[31mERRO\x1b[0m[";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  std::string secs = r.out.substr(head.size(), 4);
  ASSERT_THAT(secs, testing::MatchesRegex("[0-9]{4}"));
  // Seconds since this test process started: bounded by how long it has run.
  EXPECT_LE(std::stoi(secs), 300 + elapsedBound.count());
  // The message has 4 characters, so 40 spaces fill the column of 44.
  EXPECT_EQ(r.out.substr(head.size() + 4), "] 登录失败" + std::string(40, ' ') +
                                               " \x1b[31merror\x1b[0m=\"get user name error: record not found\"\r\n");
}

// Standard error redirected into a pipe whose contents can be taken at any
// point of the test.
class StderrPipe {
 public:
  // The read end is made non-blocking because this process keeps the write end open: take() would
  // never see an end of file and would wait forever on an empty pipe. The test writes and reads on
  // its own, so output between two calls of take() must fit in the pipe.
  StderrPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // A second descriptor for the real standard error, which the destructor needs to put it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // What was written since the last call.
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The messages of plain-log lines, without their time stamps.
std::string messages(const std::string& out) {
  std::string msgs;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // The stamp is 20 characters long. The min() keeps substr() from throwing on a shorter line.
    // Each message is closed by a bar, so two lines give "c|d|".
    msgs += line.substr(std::min(line.size(), std::string("2024/03/05 06:07:09 ").size())) + "|";
    at = end + 1;
  }
  return msgs;
}

TEST(HeldLines, WaitUntilFlushedAndKeepTheirPlace) {
  StderrPipe err;
  {
    // From here on, lines printed by this thread are kept in memory until something flushes them.
    logging::Hold hold;
    logging::Print("a");
    logging::Info("b");
    EXPECT_EQ(err.take(), "");
    logging::FlushHeld();
    EXPECT_THAT(err.take(), testing::MatchesRegex("[0-9/: ]+ a\n[^\n]+ level=info msg=b\n"));

    // A line from a thread that does not hold comes after the held ones.
    logging::Print("c");
    // Nothing calls FlushHeld() here: the other thread's line is written at once and pushes out
    // "c" before it. The join makes sure both have been written before the pipe is read.
    std::thread([] { logging::Print("d"); }).join();
    EXPECT_EQ(messages(err.take()), "c|d|");

    // Enough held text is written without waiting for the flush.
    const std::string big(1000, 'x');
    size_t heldBytes = 0;
    while (heldBytes < logging::kMaxHeldBytes) {
      logging::Print(big);
      // Each line takes 21 bytes besides its text: 20 for the stamp and 1 for the line feed. The
      // loop therefore ends with the print that brings the held text to the limit.
      heldBytes += big.size() + 21;
    }
    // This also empties the pipe, so the checks that follow see only what is written after it.
    EXPECT_GE(err.take().size(), logging::kMaxHeldBytes);

    {
      // Holds nest: the end of an inner one writes nothing while an outer one is alive.
      logging::Hold inner;
      logging::Print("e");
    }
    EXPECT_EQ(err.take(), "");  // the outer hold still holds
  }
  // The end of the last hold writes what it held.
  EXPECT_EQ(messages(err.take()), "e|");
  logging::Print("f");
  EXPECT_EQ(messages(err.take()), "f|");
}

// Ending the process does not unwind the stack, so the destructor of the hold never runs and
// Fatal() has to write the held line itself, ahead of its own.
TEST(HeldLinesDeathTest, FatalWritesTheHeldLinesFirst) {
  EXPECT_EXIT(
      {
        logging::Hold hold;
        logging::Print("held before the end");
        logging::Fatal("the end");
      },
      testing::ExitedWithCode(1), "held before the end\n.*the end\n$");
}

// Panic ends with code 2 and Fatal with code 1. The patterns are searched for anywhere in standard
// error, so the time stamp in front needs no match.
TEST(StructuredLogDeathTest, PanicEndsTheProcessAfterItsLine) {
  EXPECT_EXIT(logging::SPanic("DB_PATH is not set"), testing::ExitedWithCode(2),
              "level=panic msg=\"DB_PATH is not set\"");
  EXPECT_EXIT(logging::WithError(base::Error("boom")).Panic("migrate"), testing::ExitedWithCode(2),
              "level=panic msg=migrate error=boom");
  EXPECT_EXIT(logging::WithError(base::Error("boom")).Fatal("fatal"), testing::ExitedWithCode(1),
              "level=fatal msg=fatal error=boom");
}

// Without an entry, Fatal and Panic use the plain form and the same exit codes. The first pattern
// is anchored at both ends, so that line must be all that is written.
TEST(PlainLogDeathTest, FatalAndPanic) {
  EXPECT_EXIT(logging::Fatal("dial tcp 127.0.0.1:1: connection refused"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} dial tcp 127.0.0.1:1: connection refused\n$");
  EXPECT_EXIT(logging::Panic("parse \"::\": missing protocol schemeHTTP_PROXY environment variable is not set correctly"),
              testing::ExitedWithCode(2), "HTTP_PROXY environment variable is not set correctly\n");
}

}  // namespace
