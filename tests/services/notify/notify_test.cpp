/*
 * Checks service notifications and the watchdog against real Unix datagram sockets. A listener
 * plays the service manager: tests send to it by name, directly or through $NOTIFY_SOCKET, and
 * read back whole datagrams. The stall rule and the status line are tested on plain values with an
 * explicit clock in nanoseconds, so nothing has to wait for real time. One test joins the parts:
 * each tick takes the current progress, judges it and sends the result to the listener.
 */
#include "services/notify/notify.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "services/notify/watchdog.h"

namespace {

using namespace std::chrono_literals;
namespace notify = services::notify;

// A datagram socket like systemd's, bound to a path or an abstract name.
struct Listener {
  int fd = -1;
  std::string name;  // as $NOTIFY_SOCKET writes it

  explicit Listener(bool abstract) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The pid keeps test processes running side by side apart, and the suffix separates the two
    // kinds of socket.
    const std::string tag = "cg-notify-" + std::to_string(::getpid()) + (abstract ? "-a" : "-p");
    socklen_t len;
    if (abstract) {
      name = "@" + tag;
      // Byte 0 of sun_path stays zero, which marks an abstract name; the "@" stands for it only in
      // the written form.
      std::memcpy(sa.sun_path + 1, tag.data(), tag.size());
      // Abstract names are not NUL-terminated: the length decides where the name ends, and extra
      // zero bytes would make it a different name.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tag.size());
    } else {
      // A file left at this path would make bind fail, hence the unlink first.
      name = (std::filesystem::temp_directory_path() / tag).string();
      ::unlink(name.c_str());
      std::memcpy(sa.sun_path, name.data(), name.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  }
  ~Listener() {
    ::close(fd);
    // A path socket leaves its file behind after close, while an abstract name goes away with the
    // socket.
    if (!name.empty() && name[0] == '/') ::unlink(name.c_str());
  }
  // The next datagram, or none within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and a failure -1, so both end as no datagram.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    // One recv takes exactly one datagram, so two sends never run together; anything past 4096
    // bytes would be cut off.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

TEST(Notify, DatagramsReachPathAndAbstractSockets) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    Listener l(abstract);
    ::setenv("NOTIFY_SOCKET", l.name.c_str(), 1);
    ASSERT_TRUE(notify::Send("READY=1\nSTATUS=in game").ok());
    EXPECT_EQ(l.next(), "READY=1\nSTATUS=in game");
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notify::Send("READY=1").ok()) << "outside systemd nothing is sent and nothing fails";
}

TEST(Notify, BadOrAbsentSocketsAreErrors) {
  for (const char* name : {"relative/path", "/nonexistent-dir/cg-notify", "@cg-notify-nobody-listens"}) {
    SCOPED_TRACE(name);
    base::Error e = notify::SendTo(name, "READY=1");
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.text().find("notify:"), std::string::npos) << e.text();
  }
}

TEST(Notify, WatchdogPeriodHonoursThePid) {
  struct Case {
    const char* usec;
    // No value means WATCHDOG_PID is unset, in which case the period applies to whichever process
    // reads it.
    std::optional<std::string> pid;
    std::chrono::microseconds want;
  } cases[] = {
      {"120000000", std::nullopt, 120s},
      {"120000000", std::to_string(::getpid()), 120s},
      {"120000000", std::to_string(::getpid() + 1), 0us},  // meant for another process
      {"0", std::nullopt, 0us},
      {"12x", std::nullopt, 0us},
      {"", std::nullopt, 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    // Both branches are needed, as a pid set by an earlier case would otherwise carry over into
    // the next.
    if (c.pid) {
      ::setenv("WATCHDOG_PID", c.pid->c_str(), 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    EXPECT_EQ(notify::WatchdogPeriod(), c.want);
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

TEST(Watchdog, StalledNamesWhatIsHeldUp) {
  constexpr int64_t s = 1'000'000'000;
  // Far enough from zero that subtracting up to 90 s stays positive; a busy time of 0 means the
  // game loop is waiting, not that it has been busy since the epoch.
  const int64_t now = 1000 * s;
  struct Case {
    const char* name;
    // Holds gameBusySince, then pollReturned. The limits count as stalled themselves: 29 s busy is
    // healthy and 30 s is not, 89 s without an answer is healthy and 90 s is not.
    notify::Progress p;
    const char* want;  // substring; empty: healthy
  } cases[] = {
      {"game waits, poller answered", {0, now - 1 * s}, ""},
      {"a long poll still within its margin", {0, now - 89 * s}, ""},
      {"handlers busy briefly", {now - 29 * s, now}, ""},
      {"handlers held up", {now - 30 * s, now}, "the game loop has been held up for 30 s"},
      {"poller silent", {0, now - 90 * s}, "no answer to getUpdates for 90 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = notify::Stalled(c.p, now);
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

// Through a real socket: pings with the status while both make progress,
// none while the game loop is held up, pings again once it goes on.
TEST(Watchdog, PingsStopWhileTheGameLoopIsHeldUp) {
  Listener l(true);
  notify::Progress progress;
  // The callbacks capture by reference, so changes to progress below are seen at the next tick.
  // The listener and progress are declared first and therefore outlive the watchdog.
  notify::Watchdog dog([&] { return progress; }, [] { return std::string("in game as bot since 12:01"); },
                       [&](std::string_view s) { return notify::SendTo(l.name, s); });
  constexpr int64_t s = 1'000'000'000;
  int64_t now = 100 * s;
  progress.pollReturned = now;
  EXPECT_TRUE(dog.Tick(now));
  EXPECT_EQ(l.next(), "WATCHDOG=1\nSTATUS=in game as bot since 12:01");

  progress.gameBusySince = now;
  now += 31 * s;
  // The poller is kept fresh, so the 31 s of the busy game loop are the only possible reason for
  // the stall.
  progress.pollReturned = now;
  EXPECT_FALSE(dog.Tick(now));
  auto held = l.next();
  ASSERT_TRUE(held);
  // The ping is withheld but a datagram still goes out, with the reason as its status.
  EXPECT_EQ(held->find("WATCHDOG=1"), std::string::npos) << *held;
  // Searching backwards from position 0 can match only at the very start, so the status must come
  // first.
  EXPECT_EQ(held->rfind("STATUS=held up: the game loop", 0), 0u) << *held;

  // Clearing the busy mark is enough to recover: the next tick pings again with the usual status.
  progress.gameBusySince = 0;
  EXPECT_TRUE(dog.Tick(now));
  EXPECT_EQ(l.next(), "WATCHDOG=1\nSTATUS=in game as bot since 12:01");
}

TEST(Watchdog, StatusLineSaysWhereTheBotIs) {
  services::metrics::Counters c;
  c.relayedSystem = 4000;
  c.relayedPlayer = 300;
  c.relayedDisguised = 12;
  c.linesWaiting = 3;
  // The total adds the three kinds, 4000 + 300 + 12 = 4312. With no session start set, the line
  // says the bot is not in game.
  EXPECT_EQ(notify::StatusLine(c, "craftgram"), "not in game, 4312 lines relayed, 3 waiting");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Taking off the remainder of 80000 s gives midnight UTC, 1699920000; adding 43200 + 60 s gives
  // 12:01. The time zone is fixed above because the line shows local time.
  c.sessionStartUnix = 1700000000 - 1700000000 % 86400 + 12 * 3600 + 60;  // 12:01 UTC
  EXPECT_EQ(notify::StatusLine(c, "craftgram"), "in game as craftgram since 12:01, 4312 lines relayed, 3 waiting");
}

}  // namespace
