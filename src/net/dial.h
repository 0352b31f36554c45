// Dialing a game server: "host:port" as given, or for a bare host the SRV
// records of "_minecraft._tcp.<host>" in RFC 2782 order and then the host on
// the default port 25565.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/conn.h"
#include "net/context.h"

namespace net {

inline constexpr uint16_t kDefaultPort = 25565;

// The DNS server the SRV lookup asks. Empty Nameserver: the system's
// configuration (/etc/resolv.conf).
struct Resolver {
  std::string Nameserver;  // an IPv4 address
  uint16_t Port = 53;
};

struct SRV {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

// An address with no port at all ("host" or "[v6]"); callers that have a
// default port test for it.
inline constexpr base::Kind kMissingPort{"missing port in address"};

// Splits "host:port", "[v6]:port"; errors as "address A: missing port in
// address" and the like.
struct HostPort {
  std::string Host, Port;
};
base::Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Looks up SRV records of _service._proto.name and returns them in RFC 2782
// order (by priority, then a weighted random pick within each priority).
base::Result<std::vector<SRV>> LookupSRV(const Resolver* r, std::string_view service, std::string_view proto,
                                         std::string_view name);
// Puts records in RFC 2782 order with the given random source.
void OrderSRV(std::vector<SRV>& records, std::mt19937_64& rng);

// The addresses DialMCContext tries, in order.
base::Result<std::vector<std::string>> DialCandidates(const Resolver* r, std::string_view address);

// The deadline of one attempt when `left` candidates (this one included)
// share what remains until `deadline`: an equal share but at least 2 s, never
// past `deadline`. Fails with "context deadline exceeded" when nothing
// remains.
base::Result<Clock::time_point> partialDeadline(Clock::time_point now, Clock::time_point deadline, size_t left);

class MCDialer {
 public:
  virtual ~MCDialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> DialMCContext(const Context& ctx, std::string_view address) const = 0;
};

// The settings of the TCP dialer. Zero values: no time-out, no deadline,
// keep-alive every 15 s, the system's DNS configuration.
struct Dialer : MCDialer {
  std::chrono::nanoseconds Timeout{0};              // per connection attempt; 0: none
  std::optional<Clock::time_point> Deadline;        // absolute; none: none
  std::chrono::nanoseconds KeepAlive{0};            // 0: 15 s; negative: off
  std::optional<net::Resolver> Resolver;            // for the SRV lookup
  std::function<base::Error(int fd)> Control;       // called on each socket before connecting

  base::Result<std::unique_ptr<Conn>> DialMCContext(const Context& ctx, std::string_view address) const override;
  // One TCP connection to "host:port", trying each address of host in turn.
  base::Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address,
                                              std::optional<Clock::time_point> deadline) const;
};

// The dialer the system uses: every setting at its zero value.
extern const Dialer DefaultDialer;

}  // namespace net
