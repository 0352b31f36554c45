#include "net/dial.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A free port on 127.0.0.1 for the given socket type (bound, then released).
uint16_t freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listening TCP socket on 127.0.0.1 that tells whether someone connected.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  // Accepts what is pending; the number of connections accepted.
  int accepted() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return count_;
      close(c);
      count_++;
    }
  }

 private:
  int fd_;
  uint16_t port_;
  int count_ = 0;
};

// dnsmasq on a free loopback port, answering only from its command line.
class DNS {
 public:
  explicit DNS(const std::vector<std::string>& srvHosts) {
    dir_ = std::filesystem::temp_directory_path() / ("cg-dns-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
    std::filesystem::create_directories(dir_);
    // The port is free when picked but may be taken before dnsmasq binds it
    // (it binds TCP too, which the pick does not check): dnsmasq then exits
    // at once, and another port is tried.
    for (int attempt = 0; attempt < 5 && !ready_; attempt++) {
      port_ = freePort(SOCK_DGRAM);
      if (spawn(srvHosts)) waitReady();
      if (!ready_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
  }
  ~DNS() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ready_; }
  net::Resolver resolver() const { return {"127.0.0.1", port_}; }
  // The names asked for so far.
  std::string queries() const {
    std::ifstream f(log());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path log() const { return dir_ / "dnsmasq.log"; }
  bool spawn(const std::vector<std::string>& srvHosts) {
    std::vector<std::string> args = {
        "dnsmasq", "--keep-in-foreground", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
        "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
        "--pid-file=" + (dir_ / "dnsmasq.pid").string(), "--log-queries",
        "--log-facility=" + log().string()};
    if (getuid() == 0) args.push_back("--user=root");
    for (const auto& s : srvHosts) args.push_back("--srv-host=" + s);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // /usr/sbin is not on every user's PATH.
    const char* exe = access("/usr/sbin/dnsmasq", X_OK) == 0 ? "/usr/sbin/dnsmasq" : "dnsmasq";
    if (posix_spawnp(&pid_, exe, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    return pid_ > 0;
  }
  // Asks until dnsmasq answers, or until it has exited (a port taken meanwhile).
  void waitReady() {
    unsigned char q[512];
    const int qlen = res_mkquery(ns_o_query, "ready.test", ns_c_in, ns_t_a, nullptr, 0, nullptr, q, sizeof q);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 50 && !ready_; i++) {
      sendto(fd, q, static_cast<size_t>(qlen), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      unsigned char r[512];
      ready_ = recv(fd, r, sizeof r, 0) > 0;
      if (!ready_ && waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    close(fd);
  }

  static inline int n_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(SplitHostPort, SplitsOrNamesTheFault) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"localhost:25565", "localhost", "25565", ""},
      {"[::1]:25565", "::1", "25565", ""},
      {"example.com:", "example.com", "", ""},
      {":80", "", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = net::SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->Host, c.host) << c.in;
      EXPECT_EQ(r->Port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(PartialDeadline, SharesTheRemainingTime) {
  const auto now = net::Clock::now();
  struct Case {
    net::Clock::duration remaining;
    size_t left;
    net::Clock::duration share;
  } cases[] = {
      {30s, 3, 10s},        // an equal share
      {30s, 30, 2s},        // at least 2 s
      {1500ms, 3, 1500ms},  // but never past the deadline
      {5s, 1, 5s},
  };
  for (const auto& c : cases) {
    auto d = net::partialDeadline(now, now + c.remaining, c.left);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d - now, c.share);
  }
  for (auto remaining : {0s, -1s}) {
    auto d = net::partialDeadline(now, now + remaining, 2);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), "context deadline exceeded");
  }
}

TEST(OrderSRV, PriorityFirstThenWeight) {
  std::mt19937_64 rng(1);
  std::map<std::string, int> heavyFirst;
  for (int i = 0; i < 4000; i++) {
    std::vector<net::SRV> recs = {
        {"zero", 1, 20, 0}, {"late", 2, 30, 50}, {"light", 3, 20, 1}, {"heavy", 4, 20, 3}, {"first", 5, 10, 0}};
    net::OrderSRV(recs, rng);
    ASSERT_EQ(recs[0].Target, "first");
    ASSERT_EQ(recs[3].Target, "zero") << "a zero weight goes last within its priority";
    ASSERT_EQ(recs[4].Target, "late");
    heavyFirst[recs[1].Target]++;
  }
  // Weight 3 against weight 1: picked first about three times in four.
  EXPECT_GT(heavyFirst["heavy"], 2700);
  EXPECT_LT(heavyFirst["heavy"], 3300);
}

TEST(DialCandidates, WithoutLookup) {
  net::Resolver nowhere{"127.0.0.1", 9};  // would fail loudly if asked
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"mc.test:1234", {"mc.test:1234"}},
      {"[::1]:1234", {"[::1]:1234"}},
      {"[::1]", {"[::1]:25565"}},
  };
  for (const auto& c : cases) {
    auto r = net::DialCandidates(&nowhere, c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  EXPECT_EQ(net::DialCandidates(&nowhere, "::1").error().text(), "address ::1: too many colons in address");
}

class SRVDial : public ::testing::Test {
 protected:
  void SetUp() override {
    refused_ = freePort(SOCK_STREAM);
    const std::string mc = "_minecraft._tcp.mc.test,";
    dns_ = std::make_unique<DNS>(std::vector<std::string>{
        mc + "127.0.0.3," + std::to_string(third_.port()) + ",20,0",
        mc + "127.0.0.2," + std::to_string(refused_) + ",10,5",
        mc + "localhost," + std::to_string(second_.port()) + ",20,7",
        "_minecraft._tcp.bracket.test,::1,4000,0,0",
    });
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start (scripts/install-deps.sh --test installs it)";
    dialer_.Resolver = dns_->resolver();
  }
  uint16_t refused_;
  Listener second_, third_;
  std::unique_ptr<DNS> dns_;
  net::Dialer dialer_;
};

// Each SRV target in RFC 2782 order, then the host on the default port.
TEST_F(SRVDial, CandidateOrder) {
  auto r = net::DialCandidates(&*dialer_.Resolver, "mc.test");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{"127.0.0.2:" + std::to_string(refused_),
                                          "localhost:" + std::to_string(second_.port()),
                                          "127.0.0.3:" + std::to_string(third_.port()), "mc.test:25565"}));
  r = net::DialCandidates(&*dialer_.Resolver, "bracket.test");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"[::1]:4000", "bracket.test:25565"}));
  // No records: only the host itself.
  r = net::DialCandidates(&*dialer_.Resolver, "none.test");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"none.test:25565"});
}

// The first target refuses; the second one takes the connection and the
// third is never tried.
TEST_F(SRVDial, DialsInOrderUntilOneConnects) {
  auto conn = dialer_.DialMCContext(net::Context::Background(), "mc.test");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(second_.accepted(), 1);
  EXPECT_EQ(third_.accepted(), 0);
  EXPECT_NE(dns_->queries().find("_minecraft._tcp.mc.test"), std::string::npos);
}

TEST_F(SRVDial, AddressWithPortMakesNoLookup) {
  auto conn = dialer_.DialMCContext(net::Context::Background(), "localhost:" + std::to_string(third_.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(third_.accepted(), 1);
  EXPECT_EQ(dns_->queries().find("_minecraft"), std::string::npos);
}

TEST_F(SRVDial, AllCandidatesFailGivesTheFirstError) {
  // A literal loopback host, so that the last candidate needs no name
  // lookup; its SRV record points at a port where nothing listens.
  if (net::DefaultDialer.DialMCContext(net::Context::Background(), "127.0.0.4:25565")) {
    GTEST_SKIP() << "something listens on port 25565";
  }
  net::Dialer d;
  DNS dns({"_minecraft._tcp.127.0.0.4,127.0.0.2," + std::to_string(refused_) + ",0,0"});
  ASSERT_TRUE(dns.ok());
  d.Resolver = dns.resolver();
  auto candidates = net::DialCandidates(&*d.Resolver, "127.0.0.4");
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(*candidates, (std::vector<std::string>{"127.0.0.2:" + std::to_string(refused_), "127.0.0.4:25565"}));
  auto conn = d.DialMCContext(net::Context::Background(), "127.0.0.4");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.2:" + std::to_string(refused_) + ": connect: connection refused");
}

TEST(Dial, ContextEndsTheDial) {
  Listener l;
  const std::string addr = "127.0.0.1:" + std::to_string(l.port());
  auto canceled = net::Context::WithCancel();
  canceled.Cancel();
  EXPECT_EQ(net::DefaultDialer.DialMCContext(canceled, addr).error().text(), "context canceled");
  auto expired = net::Context::WithDeadline(net::Clock::now() - 1s);
  EXPECT_EQ(net::DefaultDialer.DialMCContext(expired, addr).error().text(), "context deadline exceeded");
  EXPECT_EQ(l.accepted(), 0);
  auto live = net::Context::WithTimeout(10s);
  EXPECT_TRUE(net::DefaultDialer.DialMCContext(live, addr).has_value());
  EXPECT_EQ(l.accepted(), 1);
}

// A connection attempt that hangs (the listener's backlog is full and SYNs
// are dropped) ends at the dialer's time-out.
TEST(Dial, TimeoutEndsAHangingAttempt) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  net::Dialer d;
  d.Timeout = 300ms;
  std::vector<std::unique_ptr<net::Conn>> filled;
  base::Error err;
  for (int i = 0; i < 16 && err.ok(); i++) {
    auto c = d.DialMCContext(net::Context::Background(), addr);
    if (c) {
      filled.push_back(std::move(*c));
    } else {
      err = c.error();
    }
  }
  close(fd);
  EXPECT_EQ(err.text(), "dial tcp " + addr + ": i/o timeout");
}

}  // namespace
