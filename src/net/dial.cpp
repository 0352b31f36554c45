#include "net/dial.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace net {

namespace {

base::Error addrError(std::string_view addr, const char* what, const base::Kind* kind = nullptr) {
  return base::Error("address " + std::string(addr) + ": " + what, kind);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
}

std::mt19937_64& rng() {
  // One engine per thread, so lookups on several threads need no lock.
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

// The last colon separates the port, which is not checked and may be empty ("host:"). A bare "::1"
// fails with "too many colons" and not with kMissingPort, so DialCandidates rejects it instead of
// adding the default port.
base::Result<HostPort> SplitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, "missing port in address", &kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, "missing port in address", &kMissingPort);
    // The bracket must be followed directly by the last colon. In "[::1]:25565" both positions are
    // 5; in "[::1]:1:2" they are 5 and 7, which is too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
      return addrError(hp, "missing port in address", &kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hp, "too many colons in address");
  }
  // j and k skip the brackets already accepted, so only stray ones are found.
  if (hp.substr(j).find('[') != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void OrderSRV(std::vector<SRV>& records, std::mt19937_64& r) {
  std::sort(records.begin(), records.end(), [](const SRV& a, const SRV& b) {
    return a.Priority < b.Priority || (a.Priority == b.Priority && a.Weight < b.Weight);
  });
  // Within one priority: repeatedly pick a record with probability
  // proportional to its weight (zero weights, sorted first, go last).
  auto shuffle = [&](size_t from, size_t to) {
    uint64_t sum = 0;
    for (size_t i = from; i < to; i++) sum += records[i].Weight;
    // With weights 0, 10, 30 the sum is 40 and n lies in 0..39. For n = 5 the running sums 0, 10
    // stop at the second record, which is swapped to the front. The sum is then 30, so the record
    // of weight 30 must come next, and the loop ends at sum 0 with the zero weight last.
    while (sum > 0 && to - from > 1) {
      const uint64_t n = std::uniform_int_distribution<uint64_t>(0, sum - 1)(r);
      uint64_t s = 0;
      for (size_t i = from; i < to; i++) {
        s += records[i].Weight;
        if (s > n) {
          if (i > from) std::swap(records[from], records[i]);
          break;
        }
      }
      sum -= records[from].Weight;
      from++;
    }
  };
  size_t i = 0;
  for (size_t j = 1; j < records.size(); j++) {
    if (records[i].Priority != records[j].Priority) {
      shuffle(i, j);
      i = j;
    }
  }
  // The last priority group has no successor to end it in the loop. An empty list arrives here as
  // an empty range and stays as it is.
  shuffle(i, records.size());
}

base::Result<std::vector<SRV>> LookupSRV(const Resolver* r, std::string_view service, std::string_view proto,
                                         std::string_view name) {
  const std::string qname = fmt::format("_{}._{}.{}", service, proto, name);
  const std::string ctx = "lookup " + qname;
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return base::Error(ctx + ": cannot read the resolver configuration");
  if (r && !r->Nameserver.empty()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(r->Port);
    if (inet_pton(AF_INET, r->Nameserver.c_str(), &sa.sin_addr) != 1) {
      res_nclose(&st);
      return base::Error(ctx + ": bad nameserver address " + r->Nameserver);
    }
    st.nscount = 1;
    st.nsaddr_list[0] = sa;
  }
  std::vector<unsigned char> answer(65535);
  const int n = res_nquery(&st, qname.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  const int herr = st.res_h_errno;
  res_nclose(&st);
  if (n < 0) return base::Error(ctx + ": " + lowerFirst(hstrerror(herr)));
  ns_msg msg;
  if (ns_initparse(answer.data(), std::min(n, static_cast<int>(answer.size())), &msg) != 0) {
    return base::Error(ctx + ": cannot parse DNS response");
  }
  std::vector<SRV> out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; i++) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return base::Error(ctx + ": cannot parse DNS response");
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* d = ns_rr_rdata(rr);
    SRV s;
    s.Priority = static_cast<uint16_t>(ns_get16(d));
    s.Weight = static_cast<uint16_t>(ns_get16(d + 2));
    s.Port = static_cast<uint16_t>(ns_get16(d + 4));
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), d + 6, target, sizeof target) < 0) continue;
    s.Target = target;
    // "." means the service is not offered there.
    if (s.Target.empty() || s.Target == ".") continue;
    out.push_back(std::move(s));
  }
  OrderSRV(out, rng());
  return out;
}

// With one SRV record pointing to mc.example.org port 25570, "example.org" gives
// "mc.example.org:25570", then "example.org:25565". An address that has a port is used alone,
// without an SRV lookup.
base::Result<std::vector<std::string>> DialCandidates(const Resolver* r, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (hp) return std::vector<std::string>{std::string(address)};
  if (!hp.error().is(kMissingPort)) return hp.error();
  const std::string port = std::to_string(kDefaultPort);
  // A bracketed IPv6 literal without a port: that address on the default
  // port (it has no SRV records).
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    // The brackets come off here because JoinHostPort puts them back around a host with colons.
    return std::vector<std::string>{JoinHostPort(address.substr(1, address.size() - 2), port)};
  }
  std::vector<std::string> out;
  // A failed lookup adds nothing and is not reported.
  if (auto srv = LookupSRV(r, "minecraft", "tcp", address)) {
    for (const SRV& s : *srv) out.push_back(JoinHostPort(s.Target, std::to_string(s.Port)));
  }
  out.push_back(JoinHostPort(address, port));
  return out;
}

base::Result<Clock::time_point> partialDeadline(Clock::time_point now, Clock::time_point deadline, size_t left) {
  const auto remaining = deadline - now;
  if (remaining <= Clock::duration::zero()) return contextDeadlineExceeded();
  // With 9 s remaining and 3 candidates the share is 3 s. With 3 s remaining it would be 1 s and
  // is raised to 2 s; with 1.5 s remaining it is the whole 1.5 s. The max keeps a count of 0 from
  // dividing by zero.
  auto share = remaining / static_cast<int64_t>(std::max<size_t>(left, 1));
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = remaining < kSaneMinimum ? remaining : Clock::duration(kSaneMinimum);
  return now + share;
}

namespace {

// Closes the socket on each early return of connectOne; setting fd to -1 hands it over instead.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<int> connectOne(const Dialer& d, const Context& ctx, const addrinfo* ai,
                             std::optional<Clock::time_point> deadline) {
  const std::string where = "dial tcp " + addrText(ai->ai_addr) + ": ";
  // Non-blocking, so that connect returns at once and the wait happens in poll, where the deadline
  // and cancellation can end it.
  FdGuard g{::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)};
  if (g.fd < 0) return base::Error(where + "socket: " + lowerFirst(strerror(errno)));
  if (d.Control) {
    if (base::Error e = d.Control(g.fd); !e.ok()) return base::Error::wrap(where, e);
  }
  if (::connect(g.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Error(where + "connect: " + lowerFirst(strerror(errno)));
    for (;;) {
      int timeout = -1;
      if (deadline) {
        // Rounded up, since 0.4 ms cut to 0 would be reported as a time-out too early. The cap
        // below keeps the value within an int; a poll that ends at the cap just goes round again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return base::Error(where + "i/o timeout");
        timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      // poll ignores a negative descriptor, so a context without a WakeFd needs no special case.
      pollfd fds[2] = {{g.fd, POLLOUT, 0}, {ctx.WakeFd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return base::Error(where + "poll: " + lowerFirst(strerror(errno)));
      // Checked before the socket, so a cancelled context wins even if the connect finished at the
      // same moment.
      if (base::Error e = ctx.Err(); !e.ok()) {
        return base::Error(where + (e.text() == contextCanceled().text() ? "operation was canceled" : "i/o timeout"));
      }
      if (n > 0 && fds[0].revents) break;
    }
    // A ready socket only means the connect has ended; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(g.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::Error(where + "connect: " + lowerFirst(strerror(soerr)));
  }
  // Back to blocking mode: SocketStream reports EAGAIN on a read as a time-out.
  const int flags = fcntl(g.fd, F_GETFL);
  fcntl(g.fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(g.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (d.KeepAlive.count() >= 0) {
    // Whole seconds, rounded up and at least 1: 1500 ms becomes 2 s.
    const int secs = d.KeepAlive.count() == 0
                         ? 15
                         : std::max<int>(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(d.KeepAlive).count()));
    setsockopt(g.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(g.fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(g.fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  const int fd = g.fd;
  g.fd = -1;
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dialer::DialTCP(const Context& ctx, std::string_view address,
                                                    std::optional<Clock::time_point> deadline) const {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Error::wrap("dial tcp: ", hp.error());
  // Lowers the deadline to t if t is set and sooner, so the soonest of all limits holds. It is
  // fixed before the lookup and shared by all addresses of the host.
  auto earliest = [&](std::optional<Clock::time_point> t) {
    if (t && (!deadline || *t < *deadline)) deadline = t;
  };
  if (Timeout.count() > 0) earliest(Clock::now() + std::chrono::duration_cast<Clock::duration>(Timeout));
  earliest(Deadline);
  earliest(ctx.Deadline());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":25565", is passed as null, which getaddrinfo resolves to the loopback
  // address.
  const int rc = getaddrinfo(hp->Host.empty() ? nullptr : hp->Host.c_str(), hp->Port.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno.
    std::string why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    return base::Error("dial tcp: lookup " + JoinHostPort(hp->Host, hp->Port) + ": " + lowerFirst(why));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, freeaddrinfo);
  base::Error first;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto fd = connectOne(*this, ctx, ai, deadline);
    if (fd) return WrapConn(std::make_unique<SocketStream>(*fd));
    if (first.ok()) first = fd.error();
  }
  if (first.ok()) first = base::Error("dial tcp " + std::string(address) + ": no suitable address found");
  return first;
}

base::Result<std::unique_ptr<Conn>> Dialer::DialMCContext(const Context& ctx, std::string_view address) const {
  auto candidates = DialCandidates(Resolver ? &*Resolver : nullptr, address);
  if (!candidates) return candidates.error();
  base::Error first;
  const size_t total = candidates->size();
  for (size_t i = 0; i < total; i++) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    std::optional<Clock::time_point> attempt;
    if (auto dl = ctx.Deadline()) {
      // Recomputed for each candidate, so time left over by a quick failure is shared among the
      // rest.
      auto pd = partialDeadline(Clock::now(), *dl, total - i);
      // Once time has run out, an earlier connection failure is returned in preference to the bare
      // deadline error.
      if (!pd) return first.ok() ? pd.error() : first;
      // Left unset when the share reaches the context's own deadline, which DialTCP applies
      // anyway.
      if (*pd < *dl) attempt = *pd;
    }
    auto conn = DialTCP(ctx, (*candidates)[i], attempt);
    if (conn) return conn;
    if (first.ok()) first = conn.error();
  }
  return first;
}

const Dialer DefaultDialer{};

}  // namespace net
