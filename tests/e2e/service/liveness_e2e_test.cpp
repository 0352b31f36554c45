// The service against servers that stop answering or keep kicking it, and
// under a burst: time-outs, re-login spacing, systemd notifications and a
// fixed set of threads, with the real 1.20.1 server harness.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace svc;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// systemd's end of $NOTIFY_SOCKET: an abstract datagram socket.
struct NotifySocket {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string name = "@cg-e2e-notify-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  NotifySocket() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data() + 1, name.size() - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
  }
  ~NotifySocket() { ::close(fd); }
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
  }
};

std::string threadNames(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream f(it->path() / "comm");
    std::string name;
    std::getline(f, name);
    out += name + " ";
  }
  return out;
}

// A server that goes silent after the login: the session ends with "timed
// out" 30 s later, that is posted, and the bot logs in again at once.
// Meanwhile systemd hears READY=1 after the login and watchdog pings.
TEST(LivenessE2E, ASilentServerEndsTheSessionAndTheBotLogsInAgain) {
  Service s(Service::Proxy::Socks, {{"joinPackets", false}, {"keepAlive", false}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  NotifySocket notify;
  s.extraEnv = {"NOTIFY_SOCKET=" + notify.name, "WATCHDOG_USEC=2000000"};
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  const Clock::time_point first = s.loginTimes().at(0);

  // READY=1 comes once the login succeeded, with a status line; then pings.
  std::vector<std::string> notes;
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    if (auto m = notify.next(200ms)) notes.push_back(*m);
    if (notes.size() >= 2) break;
  }
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("READY=1\nSTATUS=in game as craftbot since ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("WATCHDOG=1\nSTATUS=in game as craftbot", 0), 0u) << notes[1];

  ASSERT_TRUE(s.loggedIn(2, 45s)) << s.log();
  const double gap = secondsBetween(first, s.loginTimes().at(1));
  EXPECT_GE(gap, 29.0);
  EXPECT_LE(gap, 40.0);
  EXPECT_TRUE(s.posted("致命错误：timed out", 10s)) << ::testing::PrintToString(s.posts());
}

// A server that never finishes the login: the first login fails with
// "timed out" and the process ends with status 1.
TEST(LivenessE2E, ASilentLoginEndsTheProcessWithStatusOne) {
  Service s(Service::Proxy::Socks, {{"silentLogin", true}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  const auto start = Clock::now();
  s.start();
  ASSERT_FALSE(s.server().waitFor("silent", 20s).is_null()) << s.log();
  EXPECT_EQ(s.wait(45s), 1) << s.log();
  const double took = secondsBetween(start, Clock::now());
  EXPECT_GE(took, 29.0);
  EXPECT_LE(took, 40.0);
  EXPECT_THAT(s.log(), HasSubstr("timed out"));
}

// A server that kicks the bot at every login, and refuses a login within
// 4.9 s of the previous one: each re-login waits until 5 s after the
// previous login began (the back-off of 0, 1, 2 s stays below that), so the
// server never refuses one; each wait is logged.
TEST(LivenessE2E, KicksAtEveryLoginSpaceTheRelogins) {
  Service s(Service::Proxy::Socks,
            {{"loginThrottleMs", 4900},
             {"afterJoin", json::array({{{"cmd", "end"}, {"reason", "You are not white-listed on this server!"}}})}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(4, 40s)) << s.log();
  size_t throttled = 0;
  for (const auto& e : s.server().events()) throttled += e.value("event", "") == "throttled";
  EXPECT_EQ(throttled, 0u) << s.log();
  auto t = s.loginTimes();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("re-login " + std::to_string(i + 1));
    EXPECT_LE(secondsBetween(t[i], t[i + 1]), 8.5);
  }
  EXPECT_THAT(s.log(), HasSubstr("logging in again in 5 s"));
  EXPECT_TRUE(s.posted("致命错误：handle packet ClientboundDisconnect error: disconnect: You are not white-listed on this server!"))
      << ::testing::PrintToString(s.posts());
}

// 500 join lines and 1,000 group messages at once: the service keeps its
// threads, and every /talk reaches the game in the group's order.
TEST(LivenessE2E, ABurstKeepsTheThreadsFixedAndTheGroupsOrder) {
  Service s(Service::Proxy::Socks);
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();
  // Settled: the front, the poller, the game loop and the group sender are
  // running.
  s.say(7, "alice", "/talk warm-up");
  s.system({{"text", "warm-up"}});
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !s.sent("chat_message").empty(); }, 20s)) << s.log();
  ASSERT_TRUE(s.posted("warm-up", 20s)) << s.log();
  const size_t before = s.threads();
  const std::string namesBefore = threadNames(s.pid());
  ASSERT_GT(before, 0u);

  constexpr int kJoins = 500, kTalks = 1000;
  // The joiners are in the tab list, which gives the UUIDs the gate names.
  std::vector<std::pair<int, std::string>> joiners;
  for (int i = 0; i < kJoins; ++i) joiners.emplace_back(1000 + i, fmt::format("Joiner{:03}", i));
  s.listPlayers(joiners);
  for (int i = 0; i < kJoins; ++i) s.joined(fmt::format("Joiner{:03}", i));
  std::vector<std::string> talks;
  for (int i = 0; i < kTalks; ++i) talks.push_back(fmt::format("/talk line {:04}", i));
  s.sayMany(8, "bob", talks);

  size_t most = before;
  std::vector<json> lines;
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end) {
    most = std::max(most, s.threads());
    lines = s.sent("chat_message", 100ms);
    if (lines.size() >= kTalks + 1) break;
  }
  ASSERT_EQ(lines.size(), size_t(kTalks + 1)) << s.log();
  for (int i = 0; i < kTalks; ++i) {
    ASSERT_EQ(lines[i + 1]["message"], fmt::format("bob: line {:04}", i)) << "line " << i;
  }
  EXPECT_EQ(most, before) << "threads grew under the burst: before " << namesBefore << ", now "
                          << threadNames(s.pid());
  // Every joiner was told about binding: the join lines were all handled.
  EXPECT_TRUE(tgpeers::WaitFor([&] {
    size_t tells = 0;
    for (auto& c : s.commands()) {
      tells += c.rfind("execute as 00000000-0000-4000-8000-0000000", 0) == 0 && c.find(" run tellraw @s ") != std::string::npos;
    }
    return tells >= kJoins;
  }, 60s));
  EXPECT_EQ(s.threads(), before);
}

}  // namespace
